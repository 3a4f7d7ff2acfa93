// rtnetlink messages, walked with libmnl, which checks every length before
// a header or attribute is read.
#include "platform/route_messages.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace quillmere::platform {

namespace {

// The header after the netlink header, when the message is long enough to
// hold one.
template <typename Header>
const Header* payloadHeader(const nlmsghdr* message) {
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(Header))) return nullptr;
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

struct Route {
  uint32_t table;
  uint8_t prefixLength;
  std::optional<uint32_t> destination;
  std::optional<uint32_t> gateway;
};

int collectRouteAttribute(const nlattr* attribute, void* data) {
  auto* route = static_cast<Route*>(data);
  const uint16_t type = mnl_attr_get_type(attribute);
  if ((type != RTA_TABLE && type != RTA_DST && type != RTA_GATEWAY) ||
      mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
    return MNL_CB_OK;
  }
  if (type == RTA_TABLE) route->table = mnl_attr_get_u32(attribute);
  if (type == RTA_DST) route->destination = mnl_attr_get_u32(attribute);
  if (type == RTA_GATEWAY) route->gateway = mnl_attr_get_u32(attribute);
  return MNL_CB_OK;
}

// An IPv4 route of the main table, the one `ip route` and the route tool
// show; other tables and families are none of the tunnel's business.
std::optional<Route> mainRoute(const nlmsghdr* message) {
  const rtmsg* header = payloadHeader<rtmsg>(message);
  if (header == nullptr || header->rtm_family != AF_INET) return std::nullopt;
  Route route{header->rtm_table, header->rtm_dst_len, std::nullopt, std::nullopt};
  // The 8-bit table field cannot name tables past 255; the attribute can.
  mnl_attr_parse(message, sizeof(rtmsg), collectRouteAttribute, &route);
  if (route.table != RT_TABLE_MAIN) return std::nullopt;
  return route;
}

bool isHostRouteTo(const Route& route, uint32_t address) {
  return route.prefixLength == 32 && route.destination == address;
}

bool concerns(const nlmsghdr* message, const RouteInterest& interest) {
  switch (message->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      std::optional<Route> route = mainRoute(message);
      return route && (route->prefixLength == 0 || isHostRouteTo(*route, interest.serverAddress));
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      const ifinfomsg* link = payloadHeader<ifinfomsg>(message);
      return link != nullptr && interest.interfaceIndex != 0 &&
             static_cast<uint32_t>(link->ifi_index) == interest.interfaceIndex;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      const ifaddrmsg* address = payloadHeader<ifaddrmsg>(message);
      return address != nullptr && address->ifa_family == AF_INET && interest.interfaceIndex != 0 &&
             address->ifa_index == interest.interfaceIndex;
    }
    default:
      return false;
  }
}

struct ConcernScan {
  const RouteInterest& interest;
  bool concerned;
};

int scanForConcern(const nlmsghdr* message, void* data) {
  auto* scan = static_cast<ConcernScan*>(data);
  scan->concerned = concerns(message, scan->interest);
  return scan->concerned ? MNL_CB_STOP : MNL_CB_OK;
}

struct ListingScan {
  uint32_t serverAddress;
  uint32_t gateway;
  bool listed;
};

int scanForPinnedRoute(const nlmsghdr* message, void* data) {
  auto* scan = static_cast<ListingScan*>(data);
  if (message->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  std::optional<Route> route = mainRoute(message);
  if (!route || route->prefixLength != 32 || !route->destination) return MNL_CB_OK;
  const rtmsg* header = payloadHeader<rtmsg>(message);
  // `ip route add` marks its routes "boot" unless told "static"; the
  // kernel's own and those a redirect made are neither.
  const HostRouteEntry entry{
      *route->destination, route->gateway,
      header->rtm_protocol == RTPROT_BOOT || header->rtm_protocol == RTPROT_STATIC,
      (header->rtm_flags & RTM_F_CLONED) != 0, false};
  scan->listed = isPinnedServerRoute(entry, scan->serverAddress, scan->gateway);
  return scan->listed ? MNL_CB_STOP : MNL_CB_OK;
}

// The messages whose lengths fit the buffer. libmnl 1.0.4 compares a
// message's length as a signed int, so a length past 2 GiB passes its check
// and sends its walk out of the buffer; the walk here stops before one.
std::span<const uint8_t> wholeMessages(std::span<const uint8_t> messages) {
  size_t offset = 0;
  while (messages.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, messages.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > messages.size() - offset) break;
    offset += std::min<size_t>(MNL_ALIGN(header.nlmsg_len), messages.size() - offset);
  }
  return messages.first(offset);
}

// Sequence and port 0 accept every message: notifications carry neither.
void walk(std::span<const uint8_t> messages, mnl_cb_t callback, void* data) {
  std::span<const uint8_t> whole = wholeMessages(messages);
  mnl_cb_run(whole.data(), whole.size(), 0, 0, callback, data);
}

}  // namespace

bool routeMessagesConcern(std::span<const uint8_t> messages, const RouteInterest& interest) {
  ConcernScan scan{interest, false};
  walk(messages, scanForConcern, &scan);
  return scan.concerned;
}

bool routeMessagesListPinnedRoute(std::span<const uint8_t> messages, uint32_t serverAddress,
                                  uint32_t gateway) {
  ListingScan scan{serverAddress, gateway, false};
  walk(messages, scanForPinnedRoute, &scan);
  return scan.listed;
}

}  // namespace quillmere::platform
