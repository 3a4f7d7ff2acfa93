#include "base/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/unique_fd.h"

namespace quillmere {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

}  // namespace

void replaceFile(const std::string& path, mode_t mode, const std::function<void(int fd)>& writer,
                 const std::function<void(const std::string& temporary)>& check) {
  std::vector<char> name(path.begin(), path.end());
  const std::string_view suffix = ".XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600, so it is never readable by
  // others before it has its final mode.
  platform::UniqueFd file(mkostemp(name.data(), O_CLOEXEC));
  if (!file) throwErrno();
  const std::string temporary = name.data();
  try {
    writer(file.get());
    if (fsync(file.get()) != 0) throwErrno();
    if (check) check(temporary);
    if (fchmod(file.get(), mode) != 0 || !file.close() ||
        rename(temporary.c_str(), path.c_str()) != 0) {
      throwErrno();
    }
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  // The rename itself lasts once the folder is on disk.
  platform::UniqueFd folder(open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  try {
    replaceFile(path, mode, [bytes](int fd) {
      if (!writeAll(fd, bytes)) throwErrno();
      // Created by root, the file is root's already; this also makes its
      // group root's whatever the directory's group is, where that is
      // allowed.
      (void)!fchown(fd, 0, 0);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<std::string> readFile(const std::string& path) {
  platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return content;
}

std::optional<std::string> readUtf8File(const std::string& path) {
  std::optional<std::string> content = readFile(path);
  if (!content || !isValidUtf8(*content)) return std::nullopt;
  return content;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool entryExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace quillmere
