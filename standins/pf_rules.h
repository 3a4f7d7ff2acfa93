// The subset of pf.conf that the kill switch and the system ruleset use,
// and its translation into one nftables table with pf's semantics.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere::standin {

struct PfRule {
  enum class Direction { kBoth, kIn, kOut };
  bool pass = false;
  bool blockReturn = false;  // "block return": refuse with a reset or an ICMP error
  bool quick = false;
  Direction direction = Direction::kBoth;
  std::string interfaceName;  // Linux name ("lo0" becomes "lo"); empty: any
  int family = 0;             // 4, 6, or 0 for both
  std::string protocol;       // "udp", "tcp", "icmp", "icmp6" or empty
  // Addresses, each with an optional "/prefix"; empty: any.
  std::string fromHost, fromPort, toHost, toPort;
  std::optional<int> icmpType;  // icmp-type or icmp6-type
  std::optional<int> user;      // "user root" or "user N": the socket's owner
  bool flagsAny = false;        // TCP state from any packet, not only a SYN
};

struct PfParse {
  // Filter rules in file order, brace lists expanded as pf does; anchors
  // are dropped.
  std::vector<PfRule> rules;
  std::vector<std::string> anchors;  // filter anchors, in pfctl -s rules form
  std::optional<int> errorLine;      // first line that is not understood, 1-based
};

PfParse parsePfConf(const std::string& text);

// Local ports bound by sockets of each user, per protocol ("udp", "tcp");
// an incoming rule with `user` matches these as destination ports.
using UserPorts = std::map<std::pair<int, std::string>, std::set<int>>;
UserPorts boundPorts();

// Returns `table inet quillmere_pf { ... }` enforcing `rules` with pf's
// semantics: the first matching quick rule, else the last matching rule,
// else pass; a pass keeps state (marks the connection with `stateMark`), a
// connection with that mark passes without rules. An ICMP error or reset
// about a connection ("related") is passed without marking it, as pf keeps
// no state for it.
std::string nftTable(const std::vector<PfRule>& rules, const UserPorts& ports, int stateMark);

// The rules as `pfctl -s rules` shows them.
std::string showRules(const PfParse& parsed);

inline const std::string kPfTable = "quillmere_pf";

}  // namespace quillmere::standin
