// A digest of a file's whole content, read through a descriptor in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillmere::platform {

using FileDigest = std::array<uint8_t, 32>;

// The digest of everything `fd` holds, read from its start with pread, so
// the descriptor's offset is left as it was (BLAKE2b-256 with libsodium on
// Linux, SHA-256 with CommonCrypto on macOS: a digest is compared only with
// one made on the same system). None when a read fails.
std::optional<FileDigest> fileDigest(int fd);

// Hands `take` everything `fd` holds, piece by piece, read from its start
// with pread; false when a read fails. The read that fileDigest makes on
// each platform.
bool readPieces(int fd, const std::function<void(const unsigned char*, size_t)>& take);

}  // namespace quillmere::platform
