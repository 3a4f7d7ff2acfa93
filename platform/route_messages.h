// The pure half of route_events: what a buffer of routing messages, in the
// platform's own wire format, says about the way to the tunnel server.
// Apart from the socket so that a fuzzer can feed it any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/route_events.h"

namespace quillmere::platform {

struct RouteInterest {
  uint32_t serverAddress;   // IPv4, network byte order
  uint32_t interfaceIndex;  // carries the default route; 0 when none is known
};

// `watch` in the messages' terms; an interface the system does not know
// gets index 0.
RouteInterest routeInterest(const RouteWatch& watch);

// True when any message in `messages` adds, changes or deletes the IPv4
// default route or the host route to the server, or changes the link or an
// IPv4 address of the interface `interest.interfaceIndex`. A truncated or
// malformed message ends the walk; what came before it still counts.
bool routeMessagesConcern(std::span<const uint8_t> messages, const RouteInterest& interest);

// A host route as a table dump lists it, in terms both systems share.
struct HostRouteEntry {
  uint32_t destination;             // IPv4, network byte order
  std::optional<uint32_t> gateway;  // none: a link-layer or interface gateway
  bool byCommand;  // added by a route command (macOS RTF_STATIC; Linux proto boot or static)
  bool cloned;     // made on use from a cloning route (macOS RTF_WASCLONED; Linux RTM_F_CLONED)
  bool neighbour;  // the link layer's entry for a neighbour (macOS RTF_LLINFO)
};

// Whether `entry` is the server route the helper pins: to the server, put
// there by a route command through `gateway`. A clone that the kernel made
// when the server was reached through the default route (macOS clones one
// from a default route marked RTF_PRCLONING) is not: it goes with its parent
// and names whatever gateway that had.
bool isPinnedServerRoute(const HostRouteEntry& entry, uint32_t serverAddress, uint32_t gateway);

// True when `messages`, a part of a dump of the IPv4 routing table, lists
// the pinned route (isPinnedServerRoute) in the table the system routes by.
bool routeMessagesListPinnedRoute(std::span<const uint8_t> messages, uint32_t serverAddress,
                                  uint32_t gateway);

}  // namespace quillmere::platform
