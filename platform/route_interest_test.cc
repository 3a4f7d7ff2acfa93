// Which host route is the server route the helper pinned, in the terms
// both systems' table dumps are read into.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/route_messages.h"

namespace quillmere::platform {
namespace {

uint32_t inet(const char* address) {
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  return parsed.s_addr;
}

TEST(PinnedServerRoute, OnlyTheHostRouteACommandAddedThroughTheGateway) {
  const uint32_t server = inet("198.18.7.7");
  const uint32_t gateway = inet("192.0.2.1");
  struct Case {
    const char* name;
    HostRouteEntry entry;
    bool pinned;
  };
  const Case cases[] = {
      {"pinned", {server, gateway, true, false, false}, true},
      {"cloned from the default route", {server, gateway, false, true, false}, false},
      {"cloned, and marked as added", {server, gateway, true, true, false}, false},
      {"made by the kernel", {server, gateway, false, false, false}, false},
      {"the neighbour entry", {server, std::nullopt, true, false, true}, false},
      {"through another gateway", {server, inet("198.51.100.1"), true, false, false}, false},
      {"through an interface", {server, std::nullopt, true, false, false}, false},
      {"to another host", {inet("198.18.7.8"), gateway, true, false, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPinnedServerRoute(c.entry, server, gateway), c.pinned) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::platform
