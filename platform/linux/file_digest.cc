#include "platform/file_digest.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::platform {

std::optional<FileDigest> fileDigest(int fd) {
  if (sodium_init() < 0) return std::nullopt;
  crypto_generichash_state state;
  FileDigest digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  unsigned char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    crypto_generichash_update(&state, buffer, static_cast<unsigned long long>(n));
    at += n;
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace quillmere::platform
