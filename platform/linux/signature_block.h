// The signature that the Linux build appends to a signed program, in place
// of macOS's embedded code signature:
//
//   program bytes | team ID (10) | signer public key (32) | Ed25519 (64) | trailer (16)
//
// The signature covers the program bytes followed by the team ID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::signature {

inline constexpr std::string_view kTrailer = "QUILLMERE-SIGN-1";
inline constexpr size_t kTeamIdSize = 10;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kBlockSize =
    kTeamIdSize + kPublicKeySize + kSignatureSize + kTrailer.size();

struct Block {
  std::string teamId;
  std::array<unsigned char, kPublicKeySize> signer;
  std::array<unsigned char, kSignatureSize> signature;
};

// Splits a file's contents into the program bytes and its block, if it has one.
std::optional<Block> findBlock(std::string_view contents, std::string_view& program);

std::string message(std::string_view program, std::string_view teamId);

// The signed message as it lies in a signed file: the program bytes are
// followed by the team ID, so the message is the file's beginning, up to
// the end of the team ID, and needs no copy. `contents` holds a block.
std::string_view signedPrefix(std::string_view contents);

std::string encodeBlock(const Block& block);

// Standard base64 of exactly `size` bytes, or nothing.
std::optional<std::string> decodeBase64(const std::string& text, size_t size);
std::string encodeBase64(const unsigned char* bytes, size_t size);

// The whole content of a regular file, or nothing.
std::optional<std::string> readRegularFile(const std::string& path);

// A regular file's content mapped read-only: read where it lies, in the
// page cache, never copied into a buffer. The file must not shrink while
// it is mapped (a read past its new end is a bus error), so only files that
// no one but the caller's own user can change are mapped.
class MappedFile {
 public:
  // Nothing when the file cannot be opened, is not regular or cannot be mapped.
  static std::optional<MappedFile> open(const std::string& path);
  // The same for a descriptor the caller keeps open and closes.
  static std::optional<MappedFile> map(int fd);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view contents() const { return {static_cast<const char*>(address_), size_}; }

 private:
  MappedFile(void* address, size_t size) : address_(address), size_(size) {}
  void* address_;
  size_t size_;
};

}  // namespace quillmere::signature
