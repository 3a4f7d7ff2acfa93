// Stand-in for macOS's static code check: accepts only a program signed by
// the maker's key for the maker's team, with the platform's status codes.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/linux/signature_block.h"
#include "platform/linux/signature_check.h"

namespace quillmere::platform {

namespace {

constexpr int32_t errSecCSUnsigned = -67062;
constexpr int32_t errSecCSSignatureFailed = -67061;
constexpr int32_t errSecCSReqFailed = -67050;

// The requirement forms the helper builds (tunnelProgramRequirement and
// clientRequirement), for some team of ten capitals and digits. The
// signature block here carries the team alone; the rest of a form must be
// there word for word, so that a looser requirement (the team alone) is
// refused. The identifier is not part of the Linux block, so a client's is
// read over and not compared.
bool matchesForm(const std::string& requirement, const std::string& form,
                 const std::string& placeholder, std::string& team) {
  const size_t at = form.find(placeholder);
  const size_t tail = form.size() - at - placeholder.size();
  if (requirement.size() != form.size() || requirement.compare(0, at, form, 0, at) != 0 ||
      requirement.compare(requirement.size() - tail, tail, form, at + placeholder.size(), tail) !=
          0) {
    return false;
  }
  team = requirement.substr(at, placeholder.size());
  return true;
}

std::optional<std::string> requiredTeam(const std::string& requirement) {
  const std::string placeholder = "TEAMID0000";
  std::string team;
  bool known = matchesForm(requirement, tunnelProgramRequirement(placeholder), placeholder, team);
  if (!known) {
    // The client form, with the identifier it names put in place.
    const std::string opening = "anchor apple generic and identifier \"";
    const size_t close = requirement.find('"', opening.size());
    known =
        requirement.starts_with(opening) && close != std::string::npos &&
        matchesForm(requirement,
                    clientRequirement(requirement.substr(opening.size(), close - opening.size()),
                                      placeholder),
                    placeholder, team);
  }
  if (!known) return std::nullopt;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return team;
}

}  // namespace

SignatureCheck checkSignedContents(std::string_view contents, const std::string& requirement,
                                   const std::string& signingPublicKey) {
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

SignatureCheck checkCodeSignature(const std::string& path, const std::string& requirement,
                                  const std::string& signingPublicKey) {
  // Checked where it lies: the program is only ever one the helper keeps in
  // a directory that no one but root can change.
  std::optional<signature::MappedFile> file = signature::MappedFile::open(path);
  if (!file) return {SignatureCheck::Outcome::unreadable, 0};
  return checkSignedContents(file->contents(), requirement, signingPublicKey);
}

}  // namespace quillmere::platform
