// The UAPI tests' question to a tunnel program: has its peer completed a
// handshake yet?
#pragma once

#include <optional>
#include <string>

#include "uapi/uapi.h"

namespace quillmere::testing {

// Whether the peer has a positive handshake time; false when the tunnel
// program does not answer.
inline bool uapiHasHandshake(const std::string& interfaceName) {
  std::string reply;
  try {
    reply = uapiSend(interfaceName, "get=1\n\n");
  } catch (const UAPIError&) {
    return false;
  }
  std::optional<int64_t> seconds = uapiLastHandshakeTime(reply);
  return seconds && *seconds > 0;
}

}  // namespace quillmere::testing
