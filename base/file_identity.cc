#include "base/file_identity.h"

#include <sys/stat.h>

namespace quillmere {

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtime, info.st_ctime};
}

bool changedLongBefore(const FileIdentity& identity, time_t now) {
  return identity.changed + 1 < now && identity.modified + 1 < now;
}

}  // namespace quillmere
