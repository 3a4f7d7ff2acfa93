// What the tunnel layer's tests share: the settings, the tools as the
// stand-ins record them, and the call with which every teardown begins (the
// system's own pf rules back).
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"
#include "tests/support/request_values.h"
#include "tunnel/up_request.h"

namespace quillmere::testing {

inline const Settings settings = deploymentSettings();

inline const std::string kIfconfig = "/sbin/ifconfig";
inline const std::string kRoute = "/sbin/route";
inline const std::string kPfctl = "/sbin/pfctl";

// The running copy of the tunnel program, as the tests find it.
inline const std::string kTunnelPattern = "Quillmere/bin/wireguard-go";

inline const std::vector<std::string> kDisarm = {kPfctl, "-f", "/etc/pf.conf"};

// The request of kValidKey and kValidAddress with the default resolvers.
inline UpRequest validUpRequest() {
  return parseUpRequest(settings, kValidKey, kValidAddress, "default", false);
}

}  // namespace quillmere::testing
