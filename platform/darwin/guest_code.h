// The Security framework's judgement of running code, apart from the
// socket calls that find it (client_process.cc), so that this file needs
// Apple's frameworks alone.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere::platform {

// Whether the process that `auditToken` (an audit_token_t of `size` bytes)
// names, exactly that instance, runs code that satisfies `requirement`
// under strict validation.
bool guestCodeSatisfies(const void* auditToken, size_t size, const std::string& requirement);

}  // namespace quillmere::platform
