// A PF_ROUTE socket for the listener, a sysctl dump for the table.
#include "platform/route_events.h"

#include <errno.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/route_messages.h"

namespace quillmere::platform {

namespace {

// Room for a burst (a network change sends dozens of messages at once):
// the kernel drops what does not fit without telling the reader.
constexpr int kReceiveBuffer = 256 * 1024;
constexpr size_t kMessageBuffer = 8192;
constexpr int kDumpAttempts = 4;

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::system_category(), what);
}

}  // namespace

UniqueFd openRouteEvents() {
  // AF_UNSPEC: interface messages carry no address family and would not
  // reach a socket opened for AF_INET alone.
  UniqueFd fd(socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!fd) throw systemError("Could not open a routing socket");
  // No SOCK_CLOEXEC here; the runner's children close every descriptor
  // past 2 anyway (POSIX_SPAWN_CLOEXEC_DEFAULT), so the gap is harmless.
  if (!setCloseOnExec(fd.get()) || !setNonBlocking(fd.get()))
    throw systemError("Could not set up the routing socket");
  // A smaller buffer only loses a burst, which the reader counts as a change.
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  return fd;
}

bool drainRouteEvents(int fd, const RouteWatch& watch) {
  const RouteInterest interest = routeInterest(watch);
  std::vector<uint8_t> buffer(kMessageBuffer);
  bool concerned = false;
  for (;;) {
    // One message a read.
    ssize_t size = read(fd, buffer.data(), buffer.size());
    if (size > 0) {
      concerned =
          concerned || routeMessagesConcern({buffer.data(), static_cast<size_t>(size)}, interest);
    } else if (size < 0 && errno == EINTR) {
      continue;
    } else if (size < 0 && errno == ENOBUFS) {
      concerned = true;
    } else {
      return concerned;  // EAGAIN: drained
    }
  }
}

bool pinnedRoutePresent(const std::string& serverHost, const std::string& gateway) {
  int name[] = {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_DUMP, 0};
  const u_int nameLength = sizeof name / sizeof name[0];
  // The table may grow between asking its size and reading it.
  for (int attempt = 1;; ++attempt) {
    size_t size = 0;
    if (sysctl(name, nameLength, nullptr, &size, nullptr, 0) != 0) {
      throw systemError("Could not read the routing table");
    }
    std::vector<uint8_t> table(size + size / 4);
    size = table.size();
    if (sysctl(name, nameLength, table.data(), &size, nullptr, 0) == 0) {
      return routeMessagesListPinnedRoute({table.data(), size},
                                          routeInterest({serverHost, ""}).serverAddress,
                                          routeInterest({gateway, ""}).serverAddress);
    }
    if (errno != ENOMEM || attempt == kDumpAttempts) {
      throw systemError("Could not read the routing table");
    }
  }
}

}  // namespace quillmere::platform
