#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

// The environment may only shorten the revival's threshold, in whole
// seconds; anything else leaves WireGuard's session lifetime.
TEST(Settings, TheEnvironmentOnlyShortensTheRevivalThreshold) {
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 180}, {"20", 20},    {"1", 1},     {"179", 179}, {"180", 180},
      {"181", 180},        {"9999", 180}, {"0", 180},   {"", 180},    {"-5", 180},
      {"+20", 180},        {"20s", 180},  {" 20", 180}, {"abc", 180},
  };
  for (const auto& [value, seconds] : cases) {
    if (value) {
      setenv("QUILLMERE_REVIVE_AFTER_SECONDS", value->c_str(), 1);
    } else {
      unsetenv("QUILLMERE_REVIVE_AFTER_SECONDS");
    }
    EXPECT_EQ(deploymentSettings().reviveAfterSeconds, seconds) << value.value_or("(unset)");
  }
  unsetenv("QUILLMERE_REVIVE_AFTER_SECONDS");
}

}  // namespace
}  // namespace quillmere
