#include "platform/file_digest.h"

#include <unistd.h>

#include <cerrno>

namespace quillmere::platform {

bool readPieces(int fd, const std::function<void(const unsigned char*, size_t)>& take) {
  unsigned char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    take(buffer, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace quillmere::platform
