#include "platform/file_identity.h"

#include <sys/stat.h>

namespace quillmere::platform {

namespace {

std::optional<FileIdentity> regularFile(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtime, info.st_ctime};
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return regularFile(info);
}

std::optional<FileIdentity> fileIdentity(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return std::nullopt;
  return regularFile(info);
}

bool changedLongBefore(const FileIdentity& identity, time_t now) {
  return identity.changed + 1 < now && identity.modified + 1 < now;
}

}  // namespace quillmere::platform
