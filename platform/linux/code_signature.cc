// Stand-in for macOS's static code check: accepts only a program signed by
// the maker's key for the maker's team, with the platform's status codes.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/signature_block.h"

namespace quillmere::platform {

namespace {

constexpr int32_t errSecCSUnsigned = -67062;
constexpr int32_t errSecCSSignatureFailed = -67061;
constexpr int32_t errSecCSReqFailed = -67050;

// The one requirement form the helper builds (tunnelProgramRequirement),
// for some team of ten capitals and digits. The signature block here
// carries the team alone; the rest of the form must be there word for word,
// so that a looser requirement (the team alone) is refused.
std::optional<std::string> requiredTeam(const std::string& requirement) {
  const std::string placeholder = "TEAMID0000";
  const std::string form = tunnelProgramRequirement(placeholder);
  const size_t at = form.find(placeholder);
  if (requirement.size() != form.size() || requirement.compare(0, at, form, 0, at) != 0 ||
      requirement.compare(at + placeholder.size(), std::string::npos, form,
                          at + placeholder.size()) != 0) {
    return std::nullopt;
  }
  std::string team = requirement.substr(at, placeholder.size());
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return team;
}

}  // namespace

SignatureCheck checkCodeSignature(const std::string& path, const std::string& requirement,
                                  const std::string& signingPublicKey) {
  // Checked where it lies: the program is only ever one the helper keeps in
  // a directory that no one but root can change.
  std::optional<signature::MappedFile> file = signature::MappedFile::open(path);
  if (!file) return {SignatureCheck::Outcome::unreadable, 0};
  std::string_view contents = file->contents();
  std::optional<std::string> team = requiredTeam(requirement);
  std::optional<std::string> makerKey =
      signature::decodeBase64(signingPublicKey, signature::kPublicKeySize);
  if (!team || !makerKey || sodium_init() < 0) {
    return {SignatureCheck::Outcome::requirementRejected, 0};
  }

  std::string_view program;
  std::optional<signature::Block> block = signature::findBlock(contents, program);
  if (!block) return {SignatureCheck::Outcome::checked, errSecCSUnsigned};
  std::string_view signedText = signature::signedPrefix(contents);
  if (crypto_sign_verify_detached(block->signature.data(),
                                  reinterpret_cast<const unsigned char*>(signedText.data()),
                                  signedText.size(), block->signer.data()) != 0) {
    return {SignatureCheck::Outcome::checked, errSecCSSignatureFailed};
  }
  bool maker = std::string(block->signer.begin(), block->signer.end()) == *makerKey;
  if (!maker || block->teamId != *team)
    return {SignatureCheck::Outcome::checked, errSecCSReqFailed};
  return {SignatureCheck::Outcome::checked, 0};
}

}  // namespace quillmere::platform
