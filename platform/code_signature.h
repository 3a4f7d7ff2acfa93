// The platform's static code-signature check of a file against a signing
// requirement text.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere::platform {

struct SignatureCheck {
  enum class Outcome {
    checked,             // `status` says how: 0 is valid and satisfies the requirement
    unreadable,          // no static-code object for the path
    requirementRejected  // the requirement text does not parse
  };
  Outcome outcome;
  int32_t status;
};

// The requirement the tunnel program must satisfy, the only one the helper
// checks it against: the identifier "wireguard-go" and a Developer ID
// certificate chain to Apple whose leaf names `teamId` as its organisational
// unit. No ad hoc signature can satisfy it.
std::string tunnelProgramRequirement(const std::string& teamId);

// The requirement a client of the control socket must satisfy: the app's
// `identifier`, signed by the team `teamId` under a certificate chain that
// ends at Apple's root.
std::string clientRequirement(const std::string& identifier, const std::string& teamId);

// `signingPublicKey` (base64 Ed25519) is the maker's key where the platform
// has no signing authority of its own (Linux); macOS checks Apple's chain.
SignatureCheck checkCodeSignature(const std::string& path, const std::string& requirement,
                                  const std::string& signingPublicKey);

}  // namespace quillmere::platform
