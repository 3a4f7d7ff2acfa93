/*
 * Computes a file's SHA-256 by feeding each piece that readPieces delivers from the descriptor
 * into one running CommonCrypto context.
 */
#include "platform/file_digest.h"

#include <CommonCrypto/CommonDigest.h>

namespace quillmere::platform {

std::optional<FileDigest> fileDigest(int fd) {
  CC_SHA256_CTX context;
  CC_SHA256_Init(&context);
  const bool read = readPieces(fd, [&context](const unsigned char* piece, size_t size) {
    CC_SHA256_Update(&context, piece, static_cast<CC_LONG>(size));
  });
  // A failed read gives none rather than the digest of a partial file.
  if (!read) return std::nullopt;
  FileDigest digest{};
  static_assert(CC_SHA256_DIGEST_LENGTH == sizeof(FileDigest));
  CC_SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace quillmere::platform
