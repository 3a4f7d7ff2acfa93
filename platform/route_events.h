// The system's routing messages, for following the way to the tunnel
// server when the network changes under a running tunnel.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace quillmere::platform {

// What a route change must touch to matter: the IPv4 default route, the
// interface that carries it (its link state and addresses), or the host
// route to the server.
struct RouteWatch {
  std::string serverHost;        // dotted IPv4 address
  std::string defaultInterface;  // as the route tool names it; "" when none is known
};

// Opens a listener for IPv4 route, address and link messages, close-on-exec
// and non-blocking, and returns its descriptor for poll(). Throws
// std::system_error when the system refuses.
UniqueFd openRouteEvents();

// Reads every message waiting on `fd` without blocking and tells whether any
// concerns `watch`. Messages the system dropped because the listener fell
// behind count as concerning it, so nothing is missed.
bool drainRouteEvents(int fd, const RouteWatch& watch);

// Whether the routing table holds the pinned host route to `serverHost`
// through `gateway` (dotted IPv4) now: one a route command added, not one
// the kernel cloned on use. Throws std::system_error when the table cannot
// be read.
bool pinnedRoutePresent(const std::string& serverHost, const std::string& gateway);

}  // namespace quillmere::platform
