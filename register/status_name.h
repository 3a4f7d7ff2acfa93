// The service manager's registration status values and their reply texts.
#pragma once

#include <string>

namespace quillmere {

inline constexpr int statusNotRegistered = 0;
inline constexpr int statusEnabled = 1;
inline constexpr int statusRequiresApproval = 2;
inline constexpr int statusNotFound = 3;

// "notRegistered", "enabled", "requiresApproval", "notFound", or "unknown" for
// any other value.
std::string statusName(int status);

}  // namespace quillmere
