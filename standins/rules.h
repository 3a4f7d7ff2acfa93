// The per-test rules file that scripts the stand-ins' answers.
#pragma once

#include <optional>
#include <string>

#include "standins/tool.h"

namespace quillmere::standin {

// Holds a call before it acts, so that a test can stop the helper at any one
// of its tool runs. "hold": PATH holds the one call that claims PATH (see
// standins/hold.h) until the claim is removed; "hold": true holds every
// matching call until it is killed.
struct Hold {
  std::optional<std::string> file;  // absent: for good
  std::string at =
      "start";  // where the tunnel program holds; tools at start, a networksetup write also at lock
};

struct Rule {
  std::optional<std::string> output;  // absent: the real output (effect rules only)
  std::optional<int> status;          // absent: the real status (effect rules only)
  bool effect = false;
  std::optional<Hold> hold;
};

struct Rules {
  bool effectMode = false;
  std::optional<Rule> match;  // the first rule matching the call
};

// Reads rules.json and finds the first rule for `toolPaths` (the helper's
// path and the path as invoked) whose argv equals `args` ("exact") or
// begins with it ("prefix"). A missing file means recording mode with no
// rules. Throws std::runtime_error for a malformed file.
Rules lookupRule(const std::string& canonicalPath, const std::string& invokedPath,
                 const Args& args);

}  // namespace quillmere::standin
