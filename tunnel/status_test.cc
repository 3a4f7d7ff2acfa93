/*
 * Feeds fixed ifconfig text and handshake times to the helpers that judge a tunnel's state,
 * passing the current time in so that no result depends on the clock.
 */
#include "tunnel/status.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

TEST(ShowsTunnelAddress, OnlyAnIpv4AddressOfTheTunnelNetwork) {
  const std::pair<std::string, bool> cases[] = {
      {"utun3: flags=8051<UP> mtu 1420\n\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n",
       true},
      {"utun3: flags=8051<UP> mtu 1420\n\tinet 10.0.0.2 --> 10.0.0.2\n", false},
      {"utun3: flags=8051<UP> mtu 1380\n\tinet6 fd42:42:42::4 prefixlen 128\n", false},
      {"en0: flags=8863<UP> mtu 1500\n\tinet 110.66.66.4 netmask 0xffffff00\n", false},
      {"ifconfig: interface utun9 does not exist\n", false},
      {"", false},
  };
  for (const auto& [output, shows] : cases) {
    EXPECT_EQ(showsTunnelAddress(settings, output), shows) << output;
  }
}

TEST(Handshake, AgeAndFreshnessWithinTheSessionLifetime) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::optional<int64_t> handshake;
    std::optional<int64_t> age;
    bool fresh;
  };
  // Missing, zero and negative times have no age. The limit is inclusive: 180 seconds is fresh,
  // 181 is not. A time 3600 seconds ahead gives age 0, not -3600.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {0, std::nullopt, false},
      {-5, std::nullopt, false},
      {now - 181, 181, false},
      {now - 180, 180, true},
      {now - 1, 1, true},
      {now, 0, true},
      {now + 3600, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshakeAge(c.handshake, now), c.age) << c.handshake.value_or(-1);
    EXPECT_EQ(handshakeIsFresh(c.handshake, now), c.fresh) << c.handshake.value_or(-1);
  }
}

}  // namespace
}  // namespace quillmere
