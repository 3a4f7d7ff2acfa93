#include "killswitch/ruleset.h"

#include "base/text.h"

namespace quillmere {

namespace {

// pf's header: the system's anchors, then the default deny.
std::string header(const std::string& firstLine) {
  return firstLine +
         "\n"
         "# Apple's default anchors, preserved verbatim from /etc/pf.conf.\n"
         "scrub-anchor \"com.apple/*\"\n"
         "nat-anchor \"com.apple/*\"\n"
         "rdr-anchor \"com.apple/*\"\n"
         "dummynet-anchor \"com.apple/*\"\n"
         "anchor \"com.apple/*\"\n"
         "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n"
         "\n"
         "# Default deny. What would leave is refused on the spot, so that programs\n"
         "# fail at once instead of hanging; what arrives is dropped.\n"
         "block return out all\n"
         "block drop in all\n";
}

std::string loopbackPass() {
  return "\n"
         "# Loopback is always safe and breaks local software if blocked.\n"
         "pass quick on lo0 all flags any\n";
}

std::string tunnelPass(const std::string& interfaceName) {
  return "\n"
         "# Everything inside the tunnel, connections made before arming included.\n"
         "pass quick on " +
         interfaceName + " all flags any\n";
}

std::string serverPass(const std::string& serverHost, int64_t serverPort) {
  const std::string server = serverHost + " port " + std::to_string(serverPort);
  return "\n"
         "# The encrypted conversation with our server, which must survive on the\n"
         "# physical interface or the tunnel could never be established at all.\n"
         "# Only root's sockets, the tunnel program's, may use it: any other program\n"
         "# could show the user's real address to whoever watches that path.\n"
         "pass out quick proto udp from any to " +
         server +
         " user root\n"
         "pass in quick proto udp from " +
         server + " to any user root\n";
}

std::string linkPasses() {
  return "\n"
         "# DHCP, so the physical link can still get and renew a lease. The\n"
         "# system's DHCP client runs as root; other programs may bind port 68 too.\n"
         "pass out quick proto udp from any port 68 to any port 67 user root\n"
         "pass in quick proto udp from any port 67 to any port 68 user root\n"
         "\n"
         "# IPv6 neighbour and router discovery on the link, without which IPv6\n"
         "# links break outright, and the multicast listener messages that switches\n"
         "# snooping them need. No other ICMPv6 leaves or arrives.\n"
         "pass quick inet6 proto icmp6 from { fe80::/10, :: } to any "
         "icmp6-type { 133, 134, 135, 136 }\n"
         "pass quick inet6 proto icmp6 from any to { fe80::/10, ff02::/16 } "
         "icmp6-type { 133, 134, 135, 136 }\n"
         "pass quick inet6 proto icmp6 from { fe80::/10, :: } to ff02::/16 "
         "icmp6-type { 130, 131, 132, 143 }\n";
}

// The first of the LAN's outgoing passes, as the file and pfctl -s rules
// both begin it.
const char* const kLanPassStart = "pass out quick inet from any to ";
const char* const kFirstPrivateRange = "10.0.0.0/8";

// Refused before the passes: the tunnel's own networks (which lie inside
// 10.0.0.0/8 and fc00::/7), so that the tunnel's resolvers are asked only
// through the tunnel, and the server, which only the tunnel program may
// reach outside it.
std::string lanBlocks(const LanAccess& lan, const std::string& serverHost) {
  const std::string v4 = "{ " + lan.tunnelPrefix + ", " + serverHost + " }";
  return "\n"
         "# Allow LAN. First the tunnel's own networks and the server, which are\n"
         "# never LAN: the tunnel's resolvers are asked only through the tunnel, and\n"
         "# the server is reached only by the tunnel program.\n"
         "block return out quick inet from any to " +
         v4 +
         "\n"
         "block drop in quick inet from " +
         v4 +
         " to any\n"
         "block return out quick inet6 from any to " +
         lan.tunnelPrefix6 +
         "\n"
         "block drop in quick inet6 from " +
         lan.tunnelPrefix6 + " to any\n";
}

// The private, link-local and unique-local ranges both ways, and out the
// multicast groups of mDNS, SSDP and the IPv6 link. A public prefix never
// passes for being on the link: whoever runs the link could give it any.
std::string lanPasses() {
  return "\n"
         "# Then the local networks: private and link-local ranges, IPv6 unique\n"
         "# local addresses, and the multicast of mDNS, SSDP and the IPv6 link.\n"
         "# A public prefix never passes for being on the link.\n" +
         std::string(kLanPassStart) + "{ " + kFirstPrivateRange +
         ", 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
         "224.0.0.0/24, 239.255.255.250 }\n"
         "pass in quick inet from { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } "
         "to any\n"
         "pass out quick inet6 from any to { fe80::/10, fc00::/7, ff02::/16 }\n"
         "pass in quick inet6 from { fe80::/10, fc00::/7 } to any\n";
}

std::string lanSection(const std::optional<LanAccess>& lan, const std::string& serverHost) {
  return lan ? lanBlocks(*lan, serverHost) + lanPasses() : "";
}

}  // namespace

std::string killSwitchRuleset(const std::string& interfaceName, const std::string& serverHost,
                              int64_t serverPort, const std::optional<LanAccess>& lan) {
  return header("# Generated by Quillmere. Loaded only while the kill switch is armed.") +
         loopbackPass() + tunnelPass(interfaceName) + serverPass(serverHost, serverPort) +
         linkPasses() + lanSection(lan, serverHost);
}

std::string lockdownRuleset(const std::string& serverHost, int64_t serverPort,
                            const std::optional<LanAccess>& lan) {
  return header("# Generated by Quillmere. Loaded while lockdown blocks with no tunnel up.") +
         loopbackPass() + serverPass(serverHost, serverPort) + linkPasses() +
         lanSection(lan, serverHost);
}

bool rulesPassLan(std::string_view rules) {
  for (const auto& line : splitNonEmpty(rules, '\n')) {
    if (line.rfind(kLanPassStart, 0) == 0 && line.find(kFirstPrivateRange) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace quillmere
