// A digest of a file's whole content, read through a descriptor in pieces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace quillmere::platform {

using FileDigest = std::array<uint8_t, 32>;

// The digest of everything `fd` holds, read from its start with pread, so
// the descriptor's offset is left as it was (BLAKE2b-256 with libsodium on
// Linux, SHA-256 with CommonCrypto on macOS: a digest is compared only with
// one made on the same system). None when a read fails.
std::optional<FileDigest> fileDigest(int fd);

}  // namespace quillmere::platform
