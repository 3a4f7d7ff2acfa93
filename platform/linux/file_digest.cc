/*
 * Feeds an open file piece by piece into libsodium's generic hash, without a key, and returns the
 * digest.
 */
#include "platform/file_digest.h"

#include <sodium.h>

namespace quillmere::platform {

std::optional<FileDigest> fileDigest(int fd) {
  if (sodium_init() < 0) return std::nullopt;
  crypto_generichash_state state;
  FileDigest digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  const bool read = readPieces(fd, [&state](const unsigned char* piece, size_t size) {
    crypto_generichash_update(&state, piece, static_cast<unsigned long long>(size));
  });
  // A read that failed part way gives no digest, not that of a prefix.
  if (!read) return std::nullopt;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace quillmere::platform
