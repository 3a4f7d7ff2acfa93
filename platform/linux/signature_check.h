// The Linux code check over bytes already at hand, for the checks that read
// a program through a descriptor they hold (a client's /proc/PID/exe).
#pragma once

#include <string>
#include <string_view>

#include "platform/code_signature.h"

namespace quillmere::platform {

// As checkCodeSignature, for the contents of a program file.
SignatureCheck checkSignedContents(std::string_view contents, const std::string& requirement,
                                   const std::string& signingPublicKey);

}  // namespace quillmere::platform
