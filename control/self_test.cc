#include "control/self_test.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/validation.h"

namespace quillmere {

namespace {

// 32 zero bytes in canonical base64.
const std::string kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

std::string quotedLiteral(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
      case '\'':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

SelfTestResult selfTestResult(const Settings& settings) {
  const std::vector<std::pair<std::string, bool>> addressVectors = {
      {"10.66.66.4/32,fd42:42:42::4/128", true},
      {"10.66.66.15/32,fd42:42:42::f/128", true},
      {"10.66.66.15/32,fd42:42:42::e/128", false},
      {"10.66.66.4/32,fd42:42:42::4/128\nPostUp = /bin/sh -c id", false},
      {"10.66.66.1/32,fd42:42:42::1/128", false},
      {"", false},
  };
  const std::vector<std::pair<std::string, bool>> keyVectors = {
      {kZeroKey, true},
      {"not-a-key", false},
      {kZeroKey + "\nPostUp = id", false},
  };
  SelfTestResult result{"", true};
  for (const auto& [value, expected] : addressVectors) {
    if (isValidAddress(settings, value) != expected) {
      result.output += "FAIL address: " + quotedLiteral(value) + "\n";
      result.passed = false;
    }
  }
  for (const auto& [value, expected] : keyVectors) {
    if (isValidKey(value) != expected) {
      result.output += "FAIL key: " + quotedLiteral(value) + "\n";
      result.passed = false;
    }
  }
  result.output += result.passed ? "HELPER SELF-TEST PASSED\n" : "HELPER SELF-TEST FAILED\n";
  return result;
}

void runSelfTest(const Settings& settings) {
  SelfTestResult result = selfTestResult(settings);
  std::fputs(result.output.c_str(), stdout);
  std::fflush(stdout);
  std::exit(result.passed ? 0 : 1);
}

}  // namespace quillmere
