#include "standins/pf_rules.h"

#include <algorithm>
#include <sstream>

#include "standins/state_files.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

using Words = std::vector<std::string>;

bool isQuoted(const std::string& word) {
  return word.size() >= 2 && word.front() == '"' && word.back() == '"';
}

// The anchor lines of Apple's pf.conf; the filter anchor is kept for
// pfctl -s rules, in its form there.
bool isAnchorLine(const Words& w, std::vector<std::string>& anchors) {
  static const Words kAnchors = {"scrub-anchor", "nat-anchor", "rdr-anchor", "dummynet-anchor",
                                 "anchor"};
  if (w.size() == 2 && std::count(kAnchors.begin(), kAnchors.end(), w[0]) && isQuoted(w[1])) {
    if (w[0] == "anchor") anchors.push_back("anchor " + w[1] + " all");
    return true;
  }
  return w.size() == 5 && w[0] == "load" && w[1] == "anchor" && isQuoted(w[2]) && w[3] == "from" &&
         isQuoted(w[4]);
}

// pf writes a list as "{ a, b }" and makes one rule per element (per
// combination, with several lists). Empty result: a malformed list.
std::vector<Words> expandLists(const Words& w) {
  std::vector<Words> result = {{}};
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != "{") {
      if (w[i].find_first_of("{},") != std::string::npos) return {};
      for (auto& words : result) words.push_back(w[i]);
      continue;
    }
    Words items;
    for (++i; i < w.size() && w[i] != "}"; ++i) {
      std::string item = w[i];
      if (!item.empty() && item.back() == ',') item.pop_back();
      if (item.empty() || item.find_first_of("{},") != std::string::npos) return {};
      items.push_back(item);
    }
    if (i >= w.size() || items.empty()) return {};
    std::vector<Words> expanded;
    for (const auto& words : result) {
      for (const auto& item : items) {
        expanded.push_back(words);
        expanded.back().push_back(item);
      }
    }
    result = std::move(expanded);
  }
  return result;
}

int familyOf(const std::string& host) {
  if (host.empty()) return 0;
  return isIPv4(host.substr(0, host.find('/'))) ? 4 : 6;
}

// An address, with an optional "/prefix" within the family's length.
bool isHost(const std::string& text) {
  const auto slash = text.find('/');
  const std::string address = text.substr(0, slash);
  const bool v4 = isIPv4(address);
  if (!v4 && !isIPv6(address)) return false;
  if (slash == std::string::npos) return true;
  return isDecimal(text.substr(slash + 1), v4 ? 32 : 128);
}

// Reads "any | address[/prefix] [port n]" at w[i]; false when malformed.
bool parseEndpoint(const Words& w, size_t& i, std::string& host, std::string& port) {
  if (i >= w.size()) return false;
  if (w[i] != "any") {
    if (!isHost(w[i])) return false;
    host = w[i];
  }
  ++i;
  if (i < w.size() && w[i] == "port") {
    if (i + 1 >= w.size() || !isDecimal(w[i + 1], 65535) || std::stoul(w[i + 1]) == 0) {
      return false;
    }
    port = w[i + 1];
    i += 2;
  }
  return true;
}

// "flags any", "user root|N", "icmp-type N", "icmp6-type N", after the hosts.
bool parseOptions(const Words& w, size_t i, PfRule& rule) {
  while (i < w.size()) {
    if (i + 1 >= w.size()) return false;
    const std::string& option = w[i];
    const std::string& value = w[i + 1];
    if (option == "flags" && value == "any" && !rule.flagsAny) {
      rule.flagsAny = true;
    } else if (option == "user" && !rule.user) {
      if (value == "root") {
        rule.user = 0;
      } else if (isDecimal(value, 4294967294UL)) {
        rule.user = static_cast<int>(std::stoul(value));
      } else {
        return false;  // pf knows the system's users; the sandbox has root alone
      }
    } else if ((option == "icmp-type" || option == "icmp6-type") && !rule.icmpType &&
               isDecimal(value, 255)) {
      if (rule.protocol != (option == "icmp-type" ? "icmp" : "icmp6")) return false;
      rule.icmpType = static_cast<int>(std::stoul(value));
    } else {
      return false;
    }
    i += 2;
  }
  return true;
}

// action [drop|return] [in|out] [quick] [on if] [inet|inet6] [proto p]
// (all | from .. to ..) [options]
std::optional<PfRule> parseFilterRule(const Words& w) {
  PfRule rule;
  size_t i = 0;
  rule.pass = w[i++] == "pass";
  if (!rule.pass && i < w.size() && (w[i] == "drop" || w[i] == "return")) {
    rule.blockReturn = w[i++] == "return";
  }
  if (i < w.size() && (w[i] == "in" || w[i] == "out")) {
    rule.direction = w[i++] == "in" ? PfRule::Direction::kIn : PfRule::Direction::kOut;
  }
  if (i < w.size() && w[i] == "quick") {
    rule.quick = true;
    ++i;
  }
  if (i < w.size() && w[i] == "on") {
    if (i + 1 >= w.size() || !isInterfaceName(w[i + 1])) return std::nullopt;
    rule.interfaceName = w[i + 1] == "lo0" ? "lo" : w[i + 1];
    i += 2;
  }
  if (i < w.size() && (w[i] == "inet" || w[i] == "inet6")) rule.family = w[i++] == "inet" ? 4 : 6;
  if (i < w.size() && w[i] == "proto") {
    static const Words kProtocols = {"udp", "tcp", "icmp", "icmp6"};
    if (i + 1 >= w.size() || !std::count(kProtocols.begin(), kProtocols.end(), w[i + 1])) {
      return std::nullopt;
    }
    rule.protocol = w[i + 1];
    i += 2;
  }
  if (i < w.size() && w[i] == "all") {
    ++i;
  } else {
    if (i >= w.size() || w[i++] != "from") return std::nullopt;
    if (!parseEndpoint(w, i, rule.fromHost, rule.fromPort)) return std::nullopt;
    if (i >= w.size() || w[i++] != "to") return std::nullopt;
    if (!parseEndpoint(w, i, rule.toHost, rule.toPort)) return std::nullopt;
  }
  if (!parseOptions(w, i, rule)) return std::nullopt;
  // Ports and users need a protocol that has them; addresses and protocols
  // must agree on the family.
  const bool ports = !rule.fromPort.empty() || !rule.toPort.empty() || rule.user;
  if (ports && rule.protocol != "udp" && rule.protocol != "tcp") return std::nullopt;
  if (rule.protocol == "icmp6" && rule.family == 4) return std::nullopt;
  if (rule.protocol == "icmp" && rule.family == 6) return std::nullopt;
  if (rule.protocol == "icmp6") rule.family = 6;
  for (int family : {familyOf(rule.fromHost), familyOf(rule.toHost)}) {
    if (family == 0) continue;
    if (rule.family != 0 && rule.family != family) return std::nullopt;
    rule.family = family;
  }
  return rule;
}

// Where a pass goes: it makes state for the packet's connection, unless the
// packet is an ICMP error (or the reset of a `block return`) about another
// connection, which conntrack files under that connection ("related"). pf
// keeps no states of their own for those: an error matches the state of the
// flow it is about, or goes through the rules as itself. Marking it would
// mark that flow: the error of a `block return` comes back on the loopback,
// where everything passes, and must never give the refused flow a state.
const std::string kKeepStateChain = "keep_state";

std::string nftProtocol(const std::string& protocol) {
  return protocol == "icmp6" ? "ipv6-icmp" : protocol;
}

// The nft rules for one pf rule in one chain; none when it cannot match
// there.
std::vector<std::string> nftRules(const PfRule& rule, bool input, const UserPorts& userPorts) {
  std::vector<std::string> parts;
  if (!rule.interfaceName.empty()) {
    parts.push_back(std::string(input ? "iifname" : "oifname") + " \"" + rule.interfaceName + "\"");
  }
  if (rule.family != 0)
    parts.push_back(rule.family == 4 ? "meta nfproto ipv4" : "meta nfproto ipv6");
  if (!rule.protocol.empty()) parts.push_back("meta l4proto " + nftProtocol(rule.protocol));
  const std::string ip = rule.family == 6 ? "ip6" : "ip";
  if (!rule.fromHost.empty()) parts.push_back(ip + " saddr " + rule.fromHost);
  if (!rule.fromPort.empty()) parts.push_back(rule.protocol + " sport " + rule.fromPort);
  if (!rule.toHost.empty()) parts.push_back(ip + " daddr " + rule.toHost);
  if (!rule.toPort.empty()) parts.push_back(rule.protocol + " dport " + rule.toPort);
  if (rule.icmpType) {
    parts.push_back(std::string(rule.protocol == "icmp6" ? "icmpv6" : "icmp") + " type " +
                    std::to_string(*rule.icmpType));
  }
  if (rule.user && !input) parts.push_back("meta skuid " + std::to_string(*rule.user));
  if (rule.user && input) {
    // pf takes the user listening on the destination port; nftables sees no
    // socket on the way in, so the ports those users have bound stand in.
    auto bound = userPorts.find({*rule.user, rule.protocol});
    if (bound == userPorts.end() || bound->second.empty()) return {};
    std::string set;
    for (int port : bound->second) set += (set.empty() ? "" : ", ") + std::to_string(port);
    parts.push_back(rule.protocol + " dport { " + set + " }");
  }
  auto joined = [&](const std::vector<std::string>& extra, const std::string& verdict) {
    std::string text;
    for (const auto& part : parts) text += part + " ";
    for (const auto& part : extra) text += part + " ";
    return text + verdict;
  };
  if (!rule.pass) {
    if (!rule.blockReturn) return {joined({}, "drop")};
    return {joined({"meta l4proto tcp"}, "reject with tcp reset"), joined({}, "reject")};
  }
  const std::string keep = "goto " + kKeepStateChain;
  // Without "flags any", pf makes state for TCP only from a connection's
  // first packet (flags S/SA), so a later segment does not match.
  const std::string syn = "tcp flags & (syn | ack) == syn";
  if (rule.flagsAny || (rule.protocol != "tcp" && !rule.protocol.empty()))
    return {joined({}, keep)};
  if (rule.protocol == "tcp") return {joined({syn}, keep)};
  return {joined({"meta l4proto != tcp"}, keep), joined({"meta l4proto tcp", syn}, keep)};
}

std::string nftChain(const std::string& name, const std::vector<PfRule>& ordered,
                     const UserPorts& ports, int stateMark) {
  const bool input = name == "input";
  std::string chain = "\tchain " + name + " {\n\t\ttype filter hook " + name +
                      " priority filter; policy accept;\n\t\tct mark " + std::to_string(stateMark) +
                      " accept\n";
  for (const auto& rule : ordered) {
    const auto skip = input ? PfRule::Direction::kOut : PfRule::Direction::kIn;
    if (rule.direction == skip) continue;
    for (const auto& line : nftRules(rule, input, ports)) chain += "\t\t" + line + "\n";
  }
  return chain + "\t}\n";
}

std::string showEndpoint(const std::string& host, const std::string& port) {
  return (host.empty() ? "any" : host) + (port.empty() ? "" : " port = " + port);
}

std::string showRule(const PfRule& rule) {
  std::string text = rule.pass ? "pass" : rule.blockReturn ? "block return" : "block drop";
  if (rule.direction != PfRule::Direction::kBoth) {
    text += rule.direction == PfRule::Direction::kIn ? " in" : " out";
  }
  if (rule.quick) text += " quick";
  if (!rule.interfaceName.empty()) {
    text += " on " + (rule.interfaceName == "lo" ? std::string("lo0") : rule.interfaceName);
  }
  if (rule.family != 0) text += rule.family == 4 ? " inet" : " inet6";
  if (!rule.protocol.empty()) text += " proto " + rule.protocol;
  if (rule.fromHost.empty() && rule.fromPort.empty() && rule.toHost.empty() &&
      rule.toPort.empty()) {
    text += " all";
  } else {
    text += " from " + showEndpoint(rule.fromHost, rule.fromPort) + " to " +
            showEndpoint(rule.toHost, rule.toPort);
  }
  if (rule.icmpType) {
    text += (rule.protocol == "icmp6" ? " icmp6-type " : " icmp-type ") +
            std::to_string(*rule.icmpType);
  }
  if (rule.user) text += " user = " + std::to_string(*rule.user);
  if (rule.pass) {
    const bool tcp = rule.protocol.empty() || rule.protocol == "tcp";
    if (rule.flagsAny) text += " flags any";
    if (!rule.flagsAny && tcp) text += " flags S/SA";
    text += " keep state";
  }
  return text;
}

}  // namespace

PfParse parsePfConf(const std::string& text) {
  PfParse result;
  int number = 0;
  for (auto line : lines(text)) {
    ++number;
    line = line.substr(0, line.find('#'));
    const auto w = words(line);
    if (w.empty() || isAnchorLine(w, result.anchors)) continue;
    std::vector<PfRule> rules;
    if (w[0] == "pass" || w[0] == "block") {
      const auto expanded = expandLists(w);
      for (const auto& words : expanded) {
        auto rule = parseFilterRule(words);
        if (!rule) break;
        rules.push_back(*rule);
      }
      if (expanded.empty() || rules.size() != expanded.size()) rules.clear();
    }
    if (rules.empty()) {
      result.errorLine = number;
      return result;
    }
    result.rules.insert(result.rules.end(), rules.begin(), rules.end());
  }
  return result;
}

UserPorts boundPorts() {
  UserPorts ports;
  const std::pair<std::string, std::string> tables[] = {{"udp", "/proc/net/udp"},
                                                        {"udp", "/proc/net/udp6"},
                                                        {"tcp", "/proc/net/tcp"},
                                                        {"tcp", "/proc/net/tcp6"}};
  for (const auto& [protocol, path] : tables) {
    std::string text;
    if (!readFile(path, text)) continue;
    const auto rows = lines(text);
    for (size_t i = 1; i < rows.size(); ++i) {
      const auto w = words(rows[i]);
      // sl local rem st queues timer retransmits uid ...
      if (w.size() < 8) continue;
      if (protocol == "tcp" && w[3] != "0A") continue;  // listening only
      const auto colon = w[1].rfind(':');
      if (colon == std::string::npos) continue;
      try {
        const int port = std::stoi(w[1].substr(colon + 1), nullptr, 16);
        ports[{std::stoi(w[7]), protocol}].insert(port);
      } catch (const std::exception&) {
      }
    }
  }
  return ports;
}

std::string nftTable(const std::vector<PfRule>& rules, const UserPorts& ports, int stateMark) {
  // nftables stops at the first match; pf stops at the first quick match and
  // otherwise lets the last match win, so quick rules go first in file
  // order and the others follow in reverse.
  std::vector<PfRule> ordered;
  std::copy_if(rules.begin(), rules.end(), std::back_inserter(ordered),
               [](const PfRule& rule) { return rule.quick; });
  std::copy_if(rules.rbegin(), rules.rend(), std::back_inserter(ordered),
               [](const PfRule& rule) { return !rule.quick; });
  return "table inet " + kPfTable + " {\n\tchain " + kKeepStateChain +
         " {\n\t\tct state related accept\n\t\tct mark set " + std::to_string(stateMark) +
         " accept\n\t}\n" + nftChain("input", ordered, ports, stateMark) +
         nftChain("output", ordered, ports, stateMark) + "}\n";
}

std::string showRules(const PfParse& parsed) {
  std::string text;
  for (const auto& anchor : parsed.anchors) text += anchor + "\n";
  for (const auto& rule : parsed.rules) text += showRule(rule) + "\n";
  return text;
}

}  // namespace quillmere::standin
