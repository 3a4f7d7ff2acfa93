// The subset of pf.conf that the kill switch and the system ruleset use,
// and its translation into one nftables table.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::standin {

struct PfRule {
  enum class Direction { kBoth, kIn, kOut };
  bool pass = false;
  bool quick = false;
  Direction direction = Direction::kBoth;
  std::string interfaceName;                       // Linux name ("lo0" becomes "lo"); empty: any
  int family = 0;                                  // 4, 6, or 0 for both
  std::string protocol;                            // "udp", "tcp", "icmp", "icmp6" or empty
  std::string fromHost, fromPort, toHost, toPort;  // empty: any
};

struct PfParse {
  std::vector<PfRule> rules;     // filter rules in file order; anchors are dropped
  std::optional<int> errorLine;  // first line that is not understood, 1-based
};

PfParse parsePfConf(const std::string& text);

// Returns `table inet quillmere_pf { ... }` enforcing `rules` with pf's
// semantics (first matching quick rule, else last matching rule, else pass).
std::string nftTable(const std::vector<PfRule>& rules);

inline const std::string kPfTable = "quillmere_pf";

}  // namespace quillmere::standin
