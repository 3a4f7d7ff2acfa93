// The kill switch's packet-filter rulesets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// What "allow LAN" needs besides the fixed private ranges: the tunnel's own
// networks, which are never LAN, as prefixes ("10.66.66.0/24",
// "fd42:42:42::/64").
struct LanAccess {
  std::string tunnelPrefix;
  std::string tunnelPrefix6;
};

// The whole ruleset text, byte for byte as pf loads it. With `lan`, the
// local networks pass too (the server and the tunnel's networks never).
std::string killSwitchRuleset(const std::string& interfaceName, const std::string& serverHost,
                              int64_t serverPort,
                              const std::optional<LanAccess>& lan = std::nullopt);

// Lockdown's blocking ruleset while no tunnel is up: the kill switch's
// without the tunnel's pass, so root's UDP to the server still gets the next
// tunnel's first handshake out at once.
std::string lockdownRuleset(const std::string& serverHost, int64_t serverPort,
                            const std::optional<LanAccess>& lan = std::nullopt);

// Whether a ruleset, as written or as `pfctl -s rules` shows it, passes the
// local networks.
bool rulesPassLan(std::string_view rules);

}  // namespace quillmere
