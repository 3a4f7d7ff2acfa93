// Where the system tools the helper runs live, and where tunnel programs put
// their WireGuard control sockets. Every tool is run by its absolute path.
#pragma once

namespace quillmere {

inline constexpr char kIfconfig[] = "/sbin/ifconfig";
inline constexpr char kRoute[] = "/sbin/route";
inline constexpr char kNetworksetup[] = "/usr/sbin/networksetup";
inline constexpr char kPfctl[] = "/sbin/pfctl";
inline constexpr char kLaunchctl[] = "/bin/launchctl";

inline constexpr char kWireguardSocketDir[] = "/var/run/wireguard";

}  // namespace quillmere
