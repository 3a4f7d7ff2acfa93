// PF_ROUTE messages as route(4) lays them out: a header whose first bytes
// are its length, version and type, then the sockaddrs named by its address
// bits, in bit order, each padded to 32 bits. Every header is copied out
// before use: the bytes promise no alignment.
#include "platform/route_messages.h"

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

namespace quillmere::platform {

namespace {

// The sockaddrs of one message by their RTAX_ slot, each as long as its
// sa_len; absent ones are empty.
using Addresses = std::array<std::span<const uint8_t>, RTAX_MAX>;

struct Route {
  rt_msghdr header;
  Addresses addresses;
};

// The room a sockaddr takes: its length rounded up to 4 bytes, and 4 when
// its length is 0 (the kernel's ROUNDUP32, not the long of other BSDs).
size_t paddedLength(uint8_t length) {
  return length > 0 ? 1 + ((length - 1) | (sizeof(uint32_t) - 1)) : sizeof(uint32_t);
}

template <typename Header>
std::optional<Header> headerOf(std::span<const uint8_t> message) {
  if (message.size() < sizeof(Header)) return std::nullopt;
  Header header;
  std::memcpy(&header, message.data(), sizeof header);
  return header;
}

// None when a sockaddr runs past the end of its message.
std::optional<Addresses> addressesOf(std::span<const uint8_t> tail, int present) {
  Addresses addresses;
  for (int slot = 0; slot < RTAX_MAX; ++slot) {
    if ((present & (1 << slot)) == 0) continue;
    if (tail.empty()) return std::nullopt;
    const size_t room = paddedLength(tail[0]);
    if (room > tail.size()) return std::nullopt;
    addresses[slot] = tail.first(std::min<size_t>(tail[0], room));
    tail = tail.subspan(room);
  }
  return addresses;
}

std::optional<Route> routeOf(std::span<const uint8_t> message) {
  std::optional<rt_msghdr> header = headerOf<rt_msghdr>(message);
  if (!header) return std::nullopt;
  std::optional<Addresses> addresses =
      addressesOf(message.subspan(sizeof(rt_msghdr)), header->rtm_addrs);
  if (!addresses) return std::nullopt;
  return Route{*header, *addresses};
}

// Every sockaddr opens with its length byte (sa_len), then its family.
constexpr size_t kFamilyAt = 1;
constexpr size_t kInetAddressAt = offsetof(sockaddr_in, sin_addr);

std::optional<uint32_t> inetAddress(std::span<const uint8_t> sockaddrBytes) {
  if (sockaddrBytes.size() < kInetAddressAt + sizeof(uint32_t) ||
      sockaddrBytes[kFamilyAt] != AF_INET) {
    return std::nullopt;
  }
  uint32_t address;
  std::memcpy(&address, sockaddrBytes.data() + kInetAddressAt, sizeof address);
  return address;
}

// The kernel cuts a mask after its last nonzero byte (the default route's
// mask has length 0) and may leave its family unset: only the address bytes
// present count.
bool isZeroMask(std::span<const uint8_t> mask) {
  const size_t end = std::min(mask.size(), kInetAddressAt + sizeof(uint32_t));
  for (size_t at = kInetAddressAt; at < end; ++at) {
    if (mask[at] != 0) return false;
  }
  return true;
}

bool isDefault(const Route& route) {
  return (route.header.rtm_flags & RTF_HOST) == 0 && inetAddress(route.addresses[RTAX_DST]) == 0u &&
         isZeroMask(route.addresses[RTAX_NETMASK]);
}

// A link-layer entry that ARP keeps for a neighbour is a host route too,
// but not one that anybody pinned.
bool isHostRouteTo(const Route& route, uint32_t address) {
  return (route.header.rtm_flags & RTF_HOST) != 0 && (route.header.rtm_flags & RTF_LLINFO) == 0 &&
         inetAddress(route.addresses[RTAX_DST]) == address;
}

bool concerns(std::span<const uint8_t> message, uint8_t type, const RouteInterest& interest) {
  switch (type) {
    case RTM_ADD:
    case RTM_DELETE:
    case RTM_CHANGE: {
      std::optional<Route> route = routeOf(message);
      return route && (isDefault(*route) || isHostRouteTo(*route, interest.serverAddress));
    }
    case RTM_IFINFO: {
      std::optional<if_msghdr> link = headerOf<if_msghdr>(message);
      return link && interest.interfaceIndex != 0 && link->ifm_index == interest.interfaceIndex;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      std::optional<ifa_msghdr> change = headerOf<ifa_msghdr>(message);
      if (!change || interest.interfaceIndex == 0 ||
          change->ifam_index != interest.interfaceIndex) {
        return false;
      }
      std::optional<Addresses> addresses =
          addressesOf(message.subspan(sizeof(ifa_msghdr)), change->ifam_addrs);
      return addresses && inetAddress((*addresses)[RTAX_IFA]).has_value();
    }
    default:
      // RTM_GET among them: every process's route queries and their answers
      // reach every routing socket, ours included.
      return false;
  }
}

// Calls `visit` with each whole message of this version and its type until
// it returns true; a length that does not fit ends the walk.
template <typename Visit>
bool anyMessage(std::span<const uint8_t> messages, Visit visit) {
  struct Prefix {
    uint16_t length;
    uint8_t version;
    uint8_t type;
  };
  while (std::optional<Prefix> prefix = headerOf<Prefix>(messages)) {
    if (prefix->length < sizeof(Prefix) || prefix->length > messages.size()) return false;
    std::span<const uint8_t> message = messages.first(prefix->length);
    if (prefix->version == RTM_VERSION && visit(message, prefix->type)) return true;
    messages = messages.subspan(prefix->length);
  }
  return false;
}

}  // namespace

bool routeMessagesConcern(std::span<const uint8_t> messages, const RouteInterest& interest) {
  return anyMessage(messages, [&](std::span<const uint8_t> message, uint8_t type) {
    return concerns(message, type, interest);
  });
}

// A dump of the table (sysctl NET_RT_DUMP) writes each entry as an RTM_GET.
bool routeMessagesListPinnedRoute(std::span<const uint8_t> messages, uint32_t serverAddress,
                                  uint32_t gateway) {
  return anyMessage(messages, [&](std::span<const uint8_t> message, uint8_t type) {
    if (type != RTM_GET) return false;
    std::optional<Route> route = routeOf(message);
    if (!route || (route->header.rtm_flags & RTF_HOST) == 0) return false;
    std::optional<uint32_t> destination = inetAddress(route->addresses[RTAX_DST]);
    if (!destination) return false;
    const int flags = route->header.rtm_flags;
    const HostRouteEntry entry{*destination, inetAddress(route->addresses[RTAX_GATEWAY]),
                               (flags & RTF_STATIC) != 0, (flags & RTF_WASCLONED) != 0,
                               (flags & RTF_LLINFO) != 0};
    return isPinnedServerRoute(entry, serverAddress, gateway);
  });
}

}  // namespace quillmere::platform
