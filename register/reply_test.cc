#include "register/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "register/status_name.h"

namespace quillmere {
namespace {

struct Case {
  std::string name;
  std::string text;
  std::string written;  // the JSON string token, quotes included
  std::string readBack;
};

class ReplyStringTest : public testing::TestWithParam<Case> {};

TEST_P(ReplyStringTest, WritesTheTextAsOneLineThatReadsBack) {
  const Case& c = GetParam();
  std::string line = replyLine({{"bundle", c.text}});
  EXPECT_EQ(line, "{\"bundle\":" + c.written + "}\n");
  EXPECT_EQ(nlohmann::json::parse(line).at("bundle"), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReplyStringTest,
    testing::Values(
        Case{"Slashes", "/Applications/Quillmere.app", R"("\/Applications\/Quillmere.app")",
             "/Applications/Quillmere.app"},
        Case{"DoubleSlash", "//", R"("\/\/")", "//"},
        Case{"Quotes", "/a \"b\"", R"("\/a \"b\"")", "/a \"b\""},
        Case{"BackslashBeforeSlash", "a\\/b", R"("a\\\/b")", "a\\/b"},
        Case{"ControlCharacters",
             std::string("a\nb\tc\x01"
                         "d\x1f",
                         8),
             R"("a\nb\tc\u0001d\u001f")",
             std::string("a\nb\tc\x01"
                         "d\x1f",
                         8)},
        Case{"NulByte", std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
        Case{"NonAsciiStaysUtf8", "/Users/Zo\xc3\xab/\xe2\x82\xac\xf0\x9f\x94\x92",
             "\"\\/Users\\/Zo\xc3\xab\\/\xe2\x82\xac\xf0\x9f\x94\x92\"",
             "/Users/Zo\xc3\xab/\xe2\x82\xac\xf0\x9f\x94\x92"},
        Case{"InvalidByteBecomesReplacement", "/tmp/a\xff/b", "\"\\/tmp\\/a\xef\xbf\xbd\\/b\"",
             "/tmp/a\xef\xbf\xbd/b"},
        Case{"TruncatedSequenceAtEnd", "/x\xc3", "\"\\/x\xef\xbf\xbd\"", "/x\xef\xbf\xbd"},
        Case{"Empty", "", R"("")", ""}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ReplyTest, WritesMembersInOrderCompactly) {
  EXPECT_EQ(replyLine({{"ok", false}, {"status", "notFound"}, {"error", nullptr}, {"x", true}}),
            "{\"ok\":false,\"status\":\"notFound\",\"error\":null,\"x\":true}\n");
}

TEST(ReplyTest, EmptyReplyIsAnEmptyObject) { EXPECT_EQ(replyLine({}), "{}\n"); }

TEST(StatusNameTest, NamesTheFourValuesAndNothingElse) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "notRegistered"}, {1, "enabled"},  {2, "requiresApproval"}, {3, "notFound"},
      {4, "unknown"},       {-1, "unknown"}, {1000, "unknown"},       {INT32_MIN, "unknown"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(statusName(value), name) << value;
}

}  // namespace
}  // namespace quillmere
