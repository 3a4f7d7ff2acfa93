// Addressing of the tunnel interface and the routes that send all traffic
// into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The default route as `route -n get default` names it.
struct DefaultRoute {
  std::string gateway;
  std::string interfaceName;  // "" when the tool names none
};

// The gateway and interface of the default route, each from the first line
// that begins with its label. Throws ToolFailure when the tool fails or
// names no gateway.
DefaultRoute currentDefaultRoute();

// The gateway that `route -n get default` output names on its "gateway:" line.
std::optional<std::string> parseDefaultGateway(std::string_view output);

// That gateway and the interface on the output's "interface:" line; none
// without a gateway.
std::optional<DefaultRoute> parseDefaultRoute(std::string_view output);

// Gives the interface both addresses (without prefix lengths) and the MTU,
// side by side, then brings it up. The IPv6 address is best effort; the
// rest throws ToolFailure on failure, the first refused step's once all
// three have run.
void configureInterface(const std::string& interfaceName, const std::string& ipv4,
                        const std::string& ipv6, int64_t mtu);

// Pins the server's host route to `gateway`, so that the tunnel's own
// packets keep to the physical network once all else goes into the tunnel.
// Best effort: a route left from before serves as well.
void pinServerRoute(const std::string& serverHost, const std::string& gateway);

// Sends all traffic into the interface through two half-space routes per
// family, side by side; the server's host route must be pinned first. The
// IPv6 routes are best effort; a refused IPv4 half throws ToolFailure once
// all four have run.
void routeAllTrafficInto(const std::string& interfaceName);

// Removes the server's host route, best effort; the half-space routes go
// with the interface.
void removeServerRoute(const std::string& serverHost);

// Pins the server's host route anew through `gateway` with the calls of the
// teardown and the bring-up: removes it, then adds it. Throws
// ToolFailure when the route tool refuses the addition.
void repinServerRoute(const std::string& serverHost, const std::string& gateway);

// Holds the server unreachable while the Mac has no route of its own to it:
// a reject host route in place of the pinned one. Without it, once the link
// that carried the pinned route goes, the tunnel program's own packets to
// the server follow the half-space routes into the tunnel, which sends them
// again, without end. Removes whatever host route is left first; throws
// ToolFailure when the route tool refuses the addition.
void holdServerUnreachable(const std::string& serverHost);

}  // namespace quillmere
