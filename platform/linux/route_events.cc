// rtnetlink: the route, IPv4 address and link groups for the listener, a
// route dump for the table.
#include "platform/route_events.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/route_messages.h"

namespace quillmere::platform {

namespace {

// A dump part or a burst of notifications fits whole: the kernel sizes its
// messages by the reader's buffer, up to this.
constexpr size_t kBufferSize = 32768;

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::system_category(), what);
}

struct MnlSocketClose {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

}  // namespace

UniqueFd openRouteEvents() {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) throw systemError("Could not open a routing socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw systemError("Could not listen to routing messages");
  }
  return fd;
}

bool drainRouteEvents(int fd, const RouteWatch& watch) {
  const RouteInterest interest = routeInterest(watch);
  std::vector<uint8_t> buffer(kBufferSize);
  bool concerned = false;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t size = recvfrom(fd, buffer.data(), buffer.size(), 0,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (size > 0) {
      // Only the kernel speaks for the routing table; a root process could
      // send to the groups too.
      if (sender.nl_pid != 0) continue;
      concerned =
          concerned || routeMessagesConcern({buffer.data(), static_cast<size_t>(size)}, interest);
    } else if (size < 0 && errno == EINTR) {
      continue;
    } else if (size < 0 && errno == ENOBUFS) {
      concerned = true;  // the kernel dropped messages for us
    } else {
      return concerned;  // EAGAIN: drained
    }
  }
}

bool pinnedRoutePresent(const std::string& serverHost, const std::string& gateway) {
  std::unique_ptr<mnl_socket, MnlSocketClose> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    throw systemError("Could not open a routing socket");
  }
  std::vector<uint8_t> buffer(kBufferSize);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETROUTE;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const unsigned sequence = 1;
  request->nlmsg_seq = sequence;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) {
    throw systemError("Could not read the routing table");
  }
  const unsigned port = mnl_socket_get_portid(socket.get());
  const uint32_t server = routeInterest({serverHost, ""}).serverAddress;
  const uint32_t via = routeInterest({gateway, ""}).serverAddress;
  bool listed = false;
  for (;;) {
    ssize_t size = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) throw systemError("Could not read the routing table");
    std::span<const uint8_t> part(buffer.data(), static_cast<size_t>(size));
    listed = listed || routeMessagesListPinnedRoute(part, server, via);
    // libmnl tells the last part (NLMSG_DONE) and a refusal (NLMSG_ERROR).
    int more = mnl_cb_run(part.data(), part.size(), sequence, port, nullptr, nullptr);
    if (more < 0) throw systemError("Could not read the routing table");
    if (more == MNL_CB_STOP) return listed;
  }
}

}  // namespace quillmere::platform
