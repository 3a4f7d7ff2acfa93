#include "platform/file_digest.h"

#include <CommonCrypto/CommonDigest.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::platform {

std::optional<FileDigest> fileDigest(int fd) {
  CC_SHA256_CTX context;
  CC_SHA256_Init(&context);
  unsigned char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    CC_SHA256_Update(&context, buffer, static_cast<CC_LONG>(n));
    at += n;
  }
  FileDigest digest{};
  static_assert(CC_SHA256_DIGEST_LENGTH == sizeof(FileDigest));
  CC_SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace quillmere::platform
