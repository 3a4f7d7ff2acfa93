// Helpers shared by the recording-mode tests of routes, DNS and the kill
// switch: stand-in rules, expected call lists and whole-file access.
#pragma once

#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/standins.h"

namespace quillmere::testing {

using Calls = std::vector<std::vector<std::string>>;

// A rule answering exactly `argv` of `tool` with `output` and `status`.
inline nlohmann::json standinRule(const std::string& tool, const std::vector<std::string>& argv,
                                  const std::string& output, int status = 0) {
  return {{"tool", tool},     {"match", "exact"}, {"argv", argv},
          {"output", output}, {"status", status}, {"effect", false}};
}

// Recording mode with `rules`, and an empty call log.
inline void record(const nlohmann::json& rules) {
  setStandinRules({{"mode", "recording"}, {"rules", rules}});
  clearStandinCalls();
}

// The calls `tool` is expected to receive, argv[0] first.
inline Calls toolCalls(const std::string& tool,
                       std::initializer_list<std::vector<std::string>> argvs) {
  Calls calls;
  for (auto argv : argvs) {
    argv.insert(argv.begin(), tool);
    calls.push_back(argv);
  }
  return calls;
}

// Steps that run side by side, each a sequence of calls in its own order.
using Branches = std::vector<Calls>;

// Whether `calls` is the `stages` one after another, each stage all the
// calls of its branches, interleaved in any way that keeps every branch's
// own order, and nothing else.
inline bool matchesStages(const Calls& calls, const std::vector<Branches>& stages) {
  std::function<bool(size_t, size_t, std::vector<size_t>&)> match =
      [&](size_t at, size_t stage, std::vector<size_t>& next) -> bool {
    if (stage == stages.size()) return at == calls.size();
    const Branches& branches = stages[stage];
    bool done = true;
    for (size_t b = 0; b < branches.size(); ++b) done = done && next[b] == branches[b].size();
    if (done) {
      std::vector<size_t> fresh(stage + 1 < stages.size() ? stages[stage + 1].size() : 0, 0);
      return match(at, stage + 1, fresh);
    }
    if (at == calls.size()) return false;
    for (size_t b = 0; b < branches.size(); ++b) {
      if (next[b] < branches[b].size() && branches[b][next[b]] == calls[at]) {
        ++next[b];
        if (match(at + 1, stage, next)) return true;
        --next[b];
      }
    }
    return false;
  };
  std::vector<size_t> first(stages.empty() ? 0 : stages[0].size(), 0);
  return match(0, 0, first);
}

// For test messages: the calls one a line.
inline std::string describe(const Calls& calls) {
  std::string text;
  for (const auto& call : calls) {
    for (const auto& word : call) text += word + " ";
    text += "\n";
  }
  return text;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text of the error `operation` throws, or "(no error)".
template <typename F>
std::string errorOf(F&& operation) {
  try {
    operation();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace quillmere::testing
