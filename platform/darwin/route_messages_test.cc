// Routing-socket messages built byte by byte as route(4) lays them out: what
// concerns the way to the server, and what a table dump lists.
#include "platform/route_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quillmere::platform {
namespace {

using Bytes = std::vector<uint8_t>;

const uint16_t kDefaultIndex = 4;
const RouteInterest kInterest{inet_addr("198.18.7.7"), kDefaultIndex};

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A sockaddr of `length` bytes: length, family, port 0, the address; then
// zeros to the next 32-bit boundary.
Bytes sockaddrOf(uint8_t family, const char* address, uint8_t length) {
  Bytes bytes(length > 0 ? (length + 3) / 4 * 4 : 4, 0);
  if (length <= 4) return bytes;
  bytes[0] = length;
  bytes[1] = family;
  in_addr value{};
  inet_pton(AF_INET, address, &value);
  std::memcpy(bytes.data() + 4, &value, std::min(4, length - 4));
  return bytes;
}
Bytes inet(const char* address) { return sockaddrOf(AF_INET, address, sizeof(sockaddr_in)); }
// The kernel cuts masks after their last nonzero byte.
Bytes mask(const char* address, uint8_t length) { return sockaddrOf(0, address, length); }
const Bytes kZeroMask = mask("0.0.0.0", 0);
const Bytes kLinkAddress = sockaddrOf(AF_LINK, "0.0.0.0", 20);
uint32_t inetOf(const char* address) {
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  return parsed.s_addr;
}

struct Slot {
  int bit;
  Bytes address;
};

void setLength(Bytes& bytes) {
  const uint16_t length = static_cast<uint16_t>(bytes.size());
  std::memcpy(bytes.data(), &length, sizeof length);
}

// The header, then the sockaddrs in slot order, with the length and the
// address bits filled in.
template <typename Header>
Bytes message(Header header, int Header::*addressBits, const std::vector<Slot>& slots) {
  Bytes tail;
  for (const Slot& slot : slots) {
    header.*addressBits |= slot.bit;
    append(tail, slot.address);
  }
  Bytes bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  append(bytes, tail);
  setLength(bytes);
  return bytes;
}

Bytes route(uint8_t type, int flags, const std::vector<Slot>& slots,
            uint8_t version = RTM_VERSION) {
  rt_msghdr header{};
  header.rtm_version = version;
  header.rtm_type = type;
  header.rtm_flags = flags;
  header.rtm_index = kDefaultIndex;
  return message(header, &rt_msghdr::rtm_addrs, slots);
}

Bytes link(uint16_t index) {
  if_msghdr header{};
  header.ifm_version = RTM_VERSION;
  header.ifm_type = RTM_IFINFO;
  header.ifm_index = index;
  return message(header, &if_msghdr::ifm_addrs, {});
}

Bytes addressChange(uint8_t type, uint16_t index, const std::vector<Slot>& slots) {
  ifa_msghdr header{};
  header.ifam_version = RTM_VERSION;
  header.ifam_type = type;
  header.ifam_index = index;
  return message(header, &ifa_msghdr::ifam_addrs, slots);
}

const int kStaticGateway = RTF_UP | RTF_GATEWAY | RTF_STATIC;
Bytes defaultRoute(uint8_t type) {
  return route(
      type, kStaticGateway,
      {{RTA_DST, inet("0.0.0.0")}, {RTA_GATEWAY, inet("192.0.2.1")}, {RTA_NETMASK, kZeroMask}});
}
Bytes hostRoute(uint8_t type, const char* host, int flags = kStaticGateway | RTF_HOST) {
  return route(type, flags, {{RTA_DST, inet(host)}, {RTA_GATEWAY, inet("192.0.2.1")}});
}
Bytes netRoute(uint8_t type, const char* network, Bytes netmask) {
  return route(
      type, kStaticGateway,
      {{RTA_DST, inet(network)}, {RTA_GATEWAY, inet("192.0.2.1")}, {RTA_NETMASK, netmask}});
}
Bytes joined(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) append(all, part);
  return all;
}
Bytes cut(Bytes bytes, size_t drop) {
  bytes.resize(bytes.size() - drop);
  setLength(bytes);
  return bytes;
}

struct ConcernCase {
  const char* name;
  Bytes messages;
  bool concerns;
};

TEST(DarwinRouteMessages, TellWhatConcernsTheWayToTheServer) {
  const ConcernCase cases[] = {
      {"default route added", defaultRoute(RTM_ADD), true},
      {"default route deleted", defaultRoute(RTM_DELETE), true},
      {"default route changed", defaultRoute(RTM_CHANGE), true},
      {"somebody's query for the default route", defaultRoute(RTM_GET), false},
      {"default route of an unknown version",
       route(
           RTM_ADD, kStaticGateway,
           {{RTA_DST, inet("0.0.0.0")}, {RTA_GATEWAY, inet("192.0.2.1")}, {RTA_NETMASK, kZeroMask}},
           RTM_VERSION + 1),
       false},
      {"half of the address space", netRoute(RTM_ADD, "0.0.0.0", mask("128.0.0.0", 5)), false},
      {"unrelated network", netRoute(RTM_ADD, "203.0.113.0", mask("255.255.255.0", 7)), false},
      {"server host route added", hostRoute(RTM_ADD, "198.18.7.7"), true},
      {"server host route deleted", hostRoute(RTM_DELETE, "198.18.7.7"), true},
      {"host route to another host", hostRoute(RTM_ADD, "198.18.7.8"), false},
      {"neighbour entry of the server",
       route(RTM_ADD, RTF_UP | RTF_HOST | RTF_LLINFO,
             {{RTA_DST, inet("198.18.7.7")}, {RTA_GATEWAY, kLinkAddress}}),
       false},
      {"default link changed", link(kDefaultIndex), true},
      {"other link changed", link(kDefaultIndex + 1), false},
      {"IPv4 address added on the default link",
       addressChange(
           RTM_NEWADDR, kDefaultIndex,
           {{RTA_NETMASK, kZeroMask}, {RTA_IFP, kLinkAddress}, {RTA_IFA, inet("192.0.2.9")}}),
       true},
      {"IPv4 address removed from the default link",
       addressChange(RTM_DELADDR, kDefaultIndex, {{RTA_IFA, inet("192.0.2.9")}}), true},
      {"IPv6 address added on the default link",
       addressChange(RTM_NEWADDR, kDefaultIndex, {{RTA_IFA, sockaddrOf(AF_INET6, "0.0.0.0", 28)}}),
       false},
      {"IPv4 address added on another link",
       addressChange(RTM_NEWADDR, kDefaultIndex + 1, {{RTA_IFA, inet("198.51.100.9")}}), false},
      {"default route after unrelated messages",
       joined({link(9), defaultRoute(RTM_GET), defaultRoute(RTM_ADD)}), true},
      {"default route whose mask runs past the message", cut(defaultRoute(RTM_ADD), 4), false},
      {"a message longer than the buffer ends the walk",
       joined({link(9), Bytes{0xff, 0x00, RTM_VERSION, RTM_ADD}}), false},
  };
  for (const ConcernCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routeMessagesConcern(c.messages, kInterest), c.concerns);
  }
}

TEST(DarwinRouteMessages, LinkChangesNeedAKnownDefaultLink) {
  EXPECT_FALSE(routeMessagesConcern(link(0), RouteInterest{kInterest.serverAddress, 0}));
}

TEST(DarwinRouteMessages, FindThePinnedServerRouteInATableDump) {
  const ConcernCase cases[] = {
      {"pinned server route listed",
       joined({defaultRoute(RTM_GET), hostRoute(RTM_GET, "198.18.7.7")}), true},
      {"only other routes",
       joined({defaultRoute(RTM_GET), netRoute(RTM_GET, "198.18.7.0", mask("255.255.255.0", 7)),
               hostRoute(RTM_GET, "198.18.7.8")}),
       false},
      {"neighbour entry of the server",
       route(RTM_GET, RTF_UP | RTF_HOST | RTF_LLINFO,
             {{RTA_DST, inet("198.18.7.7")}, {RTA_GATEWAY, kLinkAddress}}),
       false},
      // What the default route's RTF_PRCLONING makes on first use: a host
      // route to the server with the default gateway, flagged as a clone.
      {"clone of the default route",
       hostRoute(RTM_GET, "198.18.7.7", RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_WASCLONED), false},
      {"clone also marked static",
       hostRoute(RTM_GET, "198.18.7.7", kStaticGateway | RTF_HOST | RTF_WASCLONED), false},
      {"host route not added by a command",
       hostRoute(RTM_GET, "198.18.7.7", RTF_UP | RTF_GATEWAY | RTF_HOST), false},
      {"pinned through another gateway",
       route(RTM_GET, kStaticGateway | RTF_HOST,
             {{RTA_DST, inet("198.18.7.7")}, {RTA_GATEWAY, inet("198.51.100.1")}}),
       false},
  };
  for (const ConcernCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        routeMessagesListPinnedRoute(c.messages, kInterest.serverAddress, inetOf("192.0.2.1")),
        c.concerns);
  }
}

}  // namespace
}  // namespace quillmere::platform
