#include "base/validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/settings.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

const std::string key = "qfA+Q07PcIAv9hAnO7tEiix011WiqFusIaiPTcF5xEs=";
const std::string address = "10.66.66.4/32,fd42:42:42::4/128";

struct Case {
  std::string value;
  bool valid;
};

// One final line terminator of any kind is tolerated, as by the anchors of
// the key and address patterns; a second one, or one in front, is not.
const std::string terminators[] = {"\n",   "\v",       "\f",           "\r",
                                   "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

TEST(IsValidKey, AcceptsEveryDigitWhoseValueIsAMultipleOfFour) {
  for (char last : std::string("AEIMQUYcgkosw048")) {
    std::string candidate = key.substr(0, 42) + last + "=";
    EXPECT_TRUE(isValidKey(candidate)) << candidate;
  }
  for (char last : std::string("BDFZbdfz1379+/")) {
    std::string candidate = key.substr(0, 42) + last + "=";
    EXPECT_FALSE(isValidKey(candidate)) << candidate;
  }
}

TEST(IsValidKey, Table) {
  const Case cases[] = {
      {key, true},
      {"", false},
      {"not-a-key", false},
      {key.substr(0, 42) + "==", false},
      {key.substr(0, 43), false},
      {key + "A", false},
      {"-" + key.substr(1), false},
      {key.substr(0, 10) + "_" + key.substr(11), false},
      {key + "\n\n", false},
      {"\n" + key, false},
      {key + "\nPostUp = id", false},
      {key + " ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidKey(c.value), c.valid) << c.value;
  for (const std::string& t : terminators) {
    EXPECT_TRUE(isValidKey(key + t)) << "terminator " << t.size();
    EXPECT_FALSE(isValidKey(key + t + t)) << "two terminators " << t.size();
    EXPECT_FALSE(isValidKey(t + key)) << "leading terminator " << t.size();
  }
}

TEST(IsValidAddress, Table) {
  const Case cases[] = {
      {address, true},
      {"10.66.66.2/32,fd42:42:42::2/128", true},
      {"10.66.66.254/32,fd42:42:42::fe/128", true},
      {"10.66.66.15/32,fd42:42:42::f/128", true},
      {"10.66.66.010/32,fd42:42:42::a/128", true},
      {"10.66.66.4/32,fd42:42:42::04/128", true},
      {"10.66.66.0/32,fd42:42:42::0/128", false},
      {"10.66.66.1/32,fd42:42:42::1/128", false},
      {"10.66.66.255/32,fd42:42:42::ff/128", false},
      {"10.66.66.256/32,fd42:42:42::0/128", false},
      {"10.66.66.999/32,fd42:42:42::e7/128", false},
      {"10.66.66.15/32,fd42:42:42::e/128", false},
      {"10.66.66.15/32,fd42:42:42::F/128", false},
      {"10.66.66.4/32,fd42:42:42::004/128", false},
      {"10.66.66.0004/32,fd42:42:42::4/128", false},
      {"10.66.66.4/32, fd42:42:42::4/128", false},
      {"fd42:42:42::4/128,10.66.66.4/32", false},
      {"10.66.66.4/24,fd42:42:42::4/128", false},
      {"10.66.66.4/32,fd42:42:42::4/64", false},
      {"10.66.66.4/32,fd42:42:42::4/128\nPostUp = /bin/sh -c id", false},
      {"10.66.66.\xD9\xA4/32,fd42:42:42::4/128", false},  // ARABIC-INDIC DIGIT FOUR
      {"", false},
      // What a looser reading of two comma-separated pieces would take.
      {"10.66.66.4/32", false},
      {"10.66.66.4/32,10.66.66.5/32", false},
      {"10.66.66.4/32,fd42:42:42::4/128,10.66.66.5/32", false},
      {"10.66.66.4/32,,fd42:42:42::4/128", false},
      {" 10.66.66.4/32,fd42:42:42::4/128", false},
      {"10.66.66.4,fd42:42:42::4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidAddress(settings, c.value), c.valid) << c.value;
  for (const std::string& t : terminators) {
    EXPECT_TRUE(isValidAddress(settings, address + t)) << "terminator " << t.size();
    EXPECT_FALSE(isValidAddress(settings, address + t + t)) << "two terminators " << t.size();
    EXPECT_FALSE(isValidAddress(settings, t + address)) << "leading terminator " << t.size();
  }
}

// Bytes 0..31, 32 times 0xfb, and all zero.
const WireguardKey sequenceBytes = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::string sequenceKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string fbKey = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";

TEST(ParseKey, ReadsTheBytesOfStrictBase64Of32BytesOnly) {
  WireguardKey fbBytes;
  fbBytes.fill(0xfb);
  const std::string zeroKey = std::string(43, 'A') + "=";
  const std::pair<std::string, std::optional<WireguardKey>> cases[] = {
      {sequenceKey, sequenceBytes},
      {zeroKey, WireguardKey{}},
      {fbKey, fbBytes},
      {"AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=", std::nullopt},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", std::nullopt},
      {std::string(40, 'A') + "AA==", std::nullopt},  // 31 bytes
      {std::string(44, 'A'), std::nullopt},           // 33 bytes
      {std::string(64, 'A'), std::nullopt},           // 48 bytes
      {"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=", std::nullopt},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd=h8=", std::nullopt},
      {std::string(41, 'A') + "===", std::nullopt},
      {std::string(42, 'A') + "B=", std::nullopt},  // a low bit set past the 32 bytes
      {"", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parseKey(text), bytes) << text;
}

TEST(ParseKey, TheOneFinalTerminatorIsNoPartOfTheKey) {
  for (const std::string& t : terminators) {
    EXPECT_EQ(parseKey(sequenceKey + t), sequenceBytes) << "terminator " << t.size();
  }
}

TEST(ParseAddress, ReadsTheHostNumberWhichTheToolsGetInOneForm) {
  struct Case {
    std::string text;
    int host;
    std::string ipv4, ipv6;
  };
  const Case cases[] = {
      {address, 4, "10.66.66.4", "fd42:42:42::4"},
      {"10.66.66.2/32,fd42:42:42::2/128", 2, "10.66.66.2", "fd42:42:42::2"},
      {"10.66.66.254/32,fd42:42:42::fe/128", 254, "10.66.66.254", "fd42:42:42::fe"},
      // Leading zeros are decimal, never octal, and are gone once read.
      {"10.66.66.010/32,fd42:42:42::a/128", 10, "10.66.66.10", "fd42:42:42::a"},
      {"10.66.66.4/32,fd42:42:42::04/128", 4, "10.66.66.4", "fd42:42:42::4"},
      {"10.66.66.016/32,fd42:42:42::10/128\r\n", 16, "10.66.66.16", "fd42:42:42::10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TunnelAddress> parsed = parseAddress(settings, c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(ipv4Address(settings, *parsed), c.ipv4);
    EXPECT_EQ(ipv6Address(settings, *parsed), c.ipv6);
  }
  for (const std::string& t : terminators) {
    EXPECT_EQ(parseAddress(settings, address + t), TunnelAddress{4}) << "terminator " << t.size();
  }
}

}  // namespace
}  // namespace quillmere
