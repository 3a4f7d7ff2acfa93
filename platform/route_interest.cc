#include <arpa/inet.h>
#include <net/if.h>

#include "platform/route_events.h"
#include "platform/route_messages.h"

namespace quillmere::platform {

RouteInterest routeInterest(const RouteWatch& watch) {
  in_addr server{};
  inet_pton(AF_INET, watch.serverHost.c_str(), &server);
  const char* name = watch.defaultInterface.c_str();
  return RouteInterest{server.s_addr, watch.defaultInterface.empty() ? 0 : if_nametoindex(name)};
}

bool isPinnedServerRoute(const HostRouteEntry& entry, uint32_t serverAddress, uint32_t gateway) {
  return entry.destination == serverAddress && entry.byCommand && !entry.cloned &&
         !entry.neighbour && entry.gateway == gateway;
}

}  // namespace quillmere::platform
