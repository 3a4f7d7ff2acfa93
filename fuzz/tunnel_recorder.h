// Stands in for the tunnel layer under the request target: every call is
// recorded instead of reaching a tool.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/up_request.h"

namespace quillmere {

struct TunnelRecord {
  std::vector<std::string> calls;  // the functions called, in order
  std::optional<UpRequest> up;     // the request a bring-up was given
  bool connected = false;          // what tunnelStatus answers
  bool armed = false;              // of the kill switch
  bool lockdownOn = false;         // and of lockdown
  bool lanPassed = false;          // and of the local networks
  // What a lockdown request was given: enabled, allowLan.
  std::optional<std::pair<bool, bool>> lockdown;
};

// Cleared by the target before each request.
TunnelRecord& tunnelRecord();

}  // namespace quillmere
