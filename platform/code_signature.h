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

SignatureCheck checkCodeSignature(const std::string& path, const std::string& requirement);

}  // namespace quillmere::platform
