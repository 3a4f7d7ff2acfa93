// How many connections the control socket holds at once, and the limit on
// descriptors the helper asks for: the teardown's reserve always stays free.
#include <gtest/gtest.h>

#include <cstdint>

#include "control/server.h"
#include "platform/descriptor_limit.h"
#include "tunnel/tunnel.h"

namespace quillmere {
namespace {

TEST(ConnectionBound, LeavesTheTeardownsNeedPlusSixteenFree) {
  const uint64_t reserve = kTeardownDescriptorNeed + 16;
  struct Case {
    uint64_t limit;
    uint64_t inUse;
    size_t bound;
  };
  const Case cases[] = {
      {10240, 12, 128},             // launchd's daemon, raised to OPEN_MAX
      {256, 12, 128},               // 12 + 128 + reserve fit under 256
      {64, 12, 64 - 12 - reserve},  // the reserve comes first
      {12 + reserve + 1, 12, 1},    // one free place beside the reserve
      {12 + reserve, 12, 1},        // none: still one at a time
      {8, 12, 1},                   // more open than the limit allows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionBound(c.limit, c.inUse), c.bound) << c.limit << " " << c.inUse;
    if (c.bound > 1) {
      EXPECT_GE(c.limit - c.inUse - c.bound, reserve);
    }
  }
}

TEST(DescriptorLimit, RaisedToTheHardLimitOrTheSystemsCeiling) {
  struct Case {
    uint64_t soft, hard, ceiling, target;
  };
  const Case cases[] = {
      {256, UINT64_MAX, 10240, 10240},  // launchd: hard unlimited, OPEN_MAX
      {256, UINT64_MAX, 4096, 4096},    // kern.maxfilesperproc below OPEN_MAX
      {256, 1024, 10240, 1024},         // the hard limit
      {256, 256, 10240, 256},           // nothing to raise
      {2048, 1024, 10240, 2048},        // never lowered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::descriptorLimitTarget(c.soft, c.hard, c.ceiling), c.target)
        << c.soft << " " << c.hard << " " << c.ceiling;
  }
}

}  // namespace
}  // namespace quillmere
