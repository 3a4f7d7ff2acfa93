/*
 * Packs and unpacks the signature block at the end of a signed program, with the Base64 and file
 * access that go with it. The block is team ID, signer key, signature and trailer, in that order;
 * encodeBlock writes it and findBlock splits it off. The signed text is the program followed by
 * the team ID, which message builds and signedPrefix cuts out of a signed file.
 */
#include "platform/linux/signature_block.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quillmere::signature {

// Sets program only when a block is found. It is a view into contents, while the Block holds
// copies. With a 122-byte block, a 5134-byte file gives a 5012-byte program.
std::optional<Block> findBlock(std::string_view contents, std::string_view& program) {
  if (contents.size() < kBlockSize || !contents.ends_with(kTrailer)) return std::nullopt;
  std::string_view block = contents.substr(contents.size() - kBlockSize);
  program = contents.substr(0, contents.size() - kBlockSize);
  Block parsed;
  parsed.teamId = std::string(block.substr(0, kTeamIdSize));
  std::memcpy(parsed.signer.data(), block.data() + kTeamIdSize, kPublicKeySize);
  std::memcpy(parsed.signature.data(), block.data() + kTeamIdSize + kPublicKeySize, kSignatureSize);
  return parsed;
}

std::string message(std::string_view program, std::string_view teamId) {
  std::string text(program);
  text += teamId;
  return text;
}

// Gives the same bytes as message without a copy, since the team ID directly follows the program.
// Needs contents in which findBlock has found a block: the subtraction wraps on anything shorter.
std::string_view signedPrefix(std::string_view contents) {
  return contents.substr(0, contents.size() - kBlockSize + kTeamIdSize);
}

// teamId must be exactly kTeamIdSize bytes, or the later fields shift from where findBlock reads
// them.
std::string encodeBlock(const Block& block) {
  std::string text = block.teamId;
  text.append(reinterpret_cast<const char*>(block.signer.data()), block.signer.size());
  text.append(reinterpret_cast<const char*>(block.signature.data()), block.signature.size());
  text += kTrailer;
  return text;
}

std::optional<std::string> decodeBase64(const std::string& text, size_t size) {
  std::string bytes(size + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin stops at a foreign character and still reports
  // success, so end is compared to refuse trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encodeBase64(const unsigned char* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  std::string contents;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[65536];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) ok = false;
    if (n > 0) contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  return contents;
}

std::optional<MappedFile> MappedFile::open(const std::string& path) {
  // Without blocking: a FIFO at the path must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<MappedFile> file = map(fd);
  close(fd);  // the mapping keeps the file
  return file;
}

std::optional<MappedFile> MappedFile::map(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const size_t size = static_cast<size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null mapping, not a failure.
  if (size == 0) return MappedFile(nullptr, 0);
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return std::nullopt;
  return MappedFile(address, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : address_(other.address_), size_(other.size_) {
  // The emptied source skips munmap, so the mapping is released once.
  other.address_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) munmap(address_, size_);
}

}  // namespace quillmere::signature
