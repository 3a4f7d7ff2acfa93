// The Security framework's judgement of running code, for the client check
// (client_process.cc, which finds the code by its socket). Defined beside
// the static check in code_signature.cc, which needs Apple's frameworks
// alone.
#pragma once

#include <string>

namespace quillmere::platform {

// Whether the process that `auditToken` (the bytes of an audit_token_t)
// names, exactly that instance, runs code that satisfies `requirement`
// under strict validation.
bool guestCodeSatisfies(const std::string& auditToken, const std::string& requirement);

}  // namespace quillmere::platform
