// An "up" request read into its values before bring-up changes anything.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"
#include "base/validation.h"

namespace quillmere {

struct UpRequest {
  WireguardKey privateKey;
  TunnelAddress address;
  std::vector<std::string> resolvers;  // the set the DNS filter names
  std::string dnsFilter;               // its name, which status tells
  bool killSwitch;
  // With the kill switch, the local networks pass too (tunnel's own and
  // the server's addresses never).
  bool allowLan = false;
  bool operator==(const UpRequest&) const = default;
};

// Reads the request's values by the rules of base/validation.h and the
// settings' DNS sets. Throws HelperError::invalid naming the first value, in
// the order key, address, filter, that breaks its rule.
UpRequest parseUpRequest(const Settings& settings, const std::string& privateKey,
                         const std::string& address, const std::string& dnsFilter, bool killSwitch,
                         bool allowLan = false);

}  // namespace quillmere
