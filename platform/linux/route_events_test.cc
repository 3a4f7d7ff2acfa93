// The routing-message listener against real route, address and link changes
// in the sandbox's own network namespace: two veth links, the first one
// carrying the default route.
#include "platform/route_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/runner.h"
#include "tests/support/watching.h"

namespace quillmere::platform {
namespace {

const char* const kIp = "/usr/sbin/ip";
const char* const kServer = "198.18.7.7";
const char* const kDefaultLink = "rt-a";
const char* const kOtherLink = "rt-b";

// Each line one `ip` command, its words the arguments.
void ip(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    std::istringstream words(command);
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) arguments.push_back(word);
    runToolChecked(kIp, arguments);
  }
}

// A veth link's carrier comes up in the kernel's link-watch work, after
// `link set up` has returned, and that work sends its own link message. A
// listener opened before then would take that late message for the change
// under test (on a busy machine the work can run after the next commands).
// The work sets the state and sends the message in one step under the
// routing lock, so once `ip` shows the state UP and a later route command
// has taken the same lock, the message is queued.
void awaitCarrier(const std::string& link) {
  ASSERT_TRUE(testing::eventually([&] {
    return runToolChecked(kIp, {"-o", "link", "show", "dev", link}).find("state UP") !=
           std::string::npos;
  })) << link
      << " never got its carrier";
}

bool readable(int fd) {
  pollfd poller{fd, POLLIN, 0};
  return poll(&poller, 1, 0) == 1;
}

class RouteEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ip({"link add rt-a type veth peer name rt-a-peer",
        "link add rt-b type veth peer name rt-b-peer", "addr add 192.0.2.2/24 dev rt-a",
        "addr add 198.51.100.2/24 dev rt-b", "link set rt-a-peer up", "link set rt-b-peer up",
        "link set rt-a up", "link set rt-b up"});
    for (const char* link : {"rt-a", "rt-a-peer", "rt-b", "rt-b-peer"}) awaitCarrier(link);
    ip({"route add default via 192.0.2.1"});
  }
  void TearDown() override { ip({"link del rt-a", "link del rt-b"}); }
};

struct ChangeCase {
  const char* name;
  std::vector<std::string> before;  // done before the listener looks
  std::vector<std::string> change;
  const char* defaultInterface;
  bool concerns;
};

// The kernel queues its notifications before the `ip` command that caused
// them gets its answer, so they are all there once it has ended.
const ChangeCase kChangeCases[] = {
    {"default route replaced", {}, {"route replace default via 192.0.2.3"}, kDefaultLink, true},
    {"default route deleted", {}, {"route del default"}, kDefaultLink, true},
    {"default route back after none",
     {"route del default"},
     {"route add default via 192.0.2.1"},
     kDefaultLink,
     true},
    {"default route moved to the other link",
     {},
     {"route replace default via 198.51.100.1"},
     kDefaultLink,
     true},
    {"server host route added", {}, {"route add 198.18.7.7/32 via 192.0.2.1"}, kDefaultLink, true},
    {"server host route deleted",
     {"route add 198.18.7.7/32 via 192.0.2.1"},
     {"route del 198.18.7.7/32"},
     kDefaultLink,
     true},
    {"default link down", {}, {"link set rt-a down"}, kDefaultLink, true},
    {"address added on the default link",
     {},
     {"addr add 192.0.2.9/24 dev rt-a"},
     kDefaultLink,
     true},
    {"address removed from the default link",
     {"addr add 192.0.2.9/24 dev rt-a"},
     {"addr del 192.0.2.9/24 dev rt-a"},
     kDefaultLink,
     true},
    {"unrelated route added", {}, {"route add 203.0.113.0/24 via 192.0.2.1"}, kDefaultLink, false},
    {"unrelated route deleted",
     {"route add 203.0.113.0/24 via 192.0.2.1"},
     {"route del 203.0.113.0/24"},
     kDefaultLink,
     false},
    {"host route to another host",
     {},
     {"route add 198.18.7.8/32 via 192.0.2.1"},
     kDefaultLink,
     false},
    {"half of the address space", {}, {"route add 0.0.0.0/1 via 192.0.2.1"}, kDefaultLink, false},
    {"default route of another table",
     {},
     {"route add default via 192.0.2.1 table 100"},
     kDefaultLink,
     false},
    {"other link down", {}, {"link set rt-b down"}, kDefaultLink, false},
    {"address added on the other link",
     {},
     {"addr add 198.51.100.9/24 dev rt-b"},
     kDefaultLink,
     false},
    {"default link down while no default link is known",
     {"route del default"},
     {"link set rt-a down"},
     "",
     false},
};

TEST_F(RouteEventsTest, ReportsWhatConcernsTheWayToTheServer) {
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(c.name);
    ip(c.before);
    UniqueFd fd = openRouteEvents();
    RouteWatch watch{kServer, c.defaultInterface};
    ip(c.change);
    // Every change makes some message, so a "no" is a judgement, not silence.
    EXPECT_TRUE(readable(fd.get()));
    EXPECT_EQ(drainRouteEvents(fd.get(), watch), c.concerns);
    EXPECT_FALSE(readable(fd.get()));
    fd.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(RouteEventsTest, ListenerIsCloseOnExecAndNonBlocking) {
  UniqueFd fd = openRouteEvents();
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(drainRouteEvents(fd.get(), RouteWatch{kServer, kDefaultLink}));
}

TEST_F(RouteEventsTest, MessagesLostToAFullBufferCountAsAChange) {
  UniqueFd fd = openRouteEvents();
  int smallest = 1;
  ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  for (int i = 1; i <= 60; ++i) {
    ip({"route add 203.0.113." + std::to_string(i) + "/32 via 192.0.2.1"});
  }
  EXPECT_TRUE(drainRouteEvents(fd.get(), RouteWatch{kServer, kDefaultLink}));
}

struct TableCase {
  const char* name;
  std::vector<std::string> routes;
  bool present;
};

const TableCase kTableCases[] = {
    {"no route to the server", {}, false},
    {"host route through the gateway", {"route add 198.18.7.7/32 via 192.0.2.1"}, true},
    {"host route on the other link", {"route add 198.18.7.7/32 via 198.51.100.1"}, false},
    {"host route added as static", {"route add 198.18.7.7/32 via 192.0.2.1 proto static"}, true},
    {"host route the kernel made", {"route add 198.18.7.7/32 via 192.0.2.1 proto kernel"}, false},
    {"network route covering the server", {"route add 198.18.7.0/24 via 192.0.2.1"}, false},
    {"host route to another host", {"route add 198.18.7.8/32 via 192.0.2.1"}, false},
    {"host route in another table", {"route add 198.18.7.7/32 via 192.0.2.1 table 100"}, false},
};

TEST_F(RouteEventsTest, FindsThePinnedServerRouteInTheMainTable) {
  for (const TableCase& c : kTableCases) {
    SCOPED_TRACE(c.name);
    ip(c.routes);
    EXPECT_EQ(pinnedRoutePresent(kServer, "192.0.2.1"), c.present);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace quillmere::platform
