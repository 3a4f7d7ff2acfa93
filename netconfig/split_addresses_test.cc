/*
 * Checks that splitAddresses wants exactly two nonempty comma-separated pieces, takes v4 from one
 * with a dot and v6 from one with a colon, and drops blanks and prefix lengths.
 */
#include <gtest/gtest.h>

#include "netconfig/routes.h"

namespace quillmere {
namespace {

TEST(SplitAddresses, AcceptsTwoPiecesInEitherOrder) {
  // The doubled comma still leaves two pieces, because empty ones do not count.
  const char* const accepted[] = {
      "10.66.66.4/32,fd42:42:42::4/128",     "fd42:42:42::4/128,10.66.66.4/32",
      " 10.66.66.4/32 , fd42:42:42::4/128 ", "10.66.66.4/32,,fd42:42:42::4/128",
      "\t10.66.66.4,fd42:42:42::4\t",
  };
  for (const char* text : accepted) {
    auto pair = splitAddresses(text);
    ASSERT_TRUE(pair.has_value()) << text;
    EXPECT_EQ(pair->v4, "10.66.66.4") << text;
    EXPECT_EQ(pair->v6, "fd42:42:42::4") << text;
  }
}

TEST(SplitAddresses, RefusesAnythingButOneDottedAndOneColonPiece) {
  const char* const refused[] = {
      "10.66.66.4/32",
      "10.66.66.4/32,fd42:42:42::4/128,10.66.66.5/32",
      "10.66.66.4/32,10.66.66.5/32",
      "fd42::4/128,fd42::5/128",
      "",
      ",",
  };
  for (const char* text : refused) EXPECT_FALSE(splitAddresses(text).has_value()) << text;
}

TEST(SplitAddresses, OnePieceWithBothMarksServesAsBoth) {
  // The first piece has both a dot and a colon, so it fills both fields; x only brings the count
  // to two.
  auto pair = splitAddresses("::ffff:10.0.0.1/96,x");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->v4, "::ffff:10.0.0.1");
  EXPECT_EQ(pair->v6, "::ffff:10.0.0.1");
}

}  // namespace
}  // namespace quillmere
