#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/tool_paths.h"
#include "standins/tool.h"

namespace quillmere::standin {

std::optional<Tool> findTool(const std::string& basename) {
  static const std::vector<Tool> kTools = {
      {"ifconfig", kIfconfig,
       "usage: ifconfig interface\n"
       "       ifconfig interface inet address address alias\n"
       "       ifconfig interface inet6 address prefixlen length alias\n"
       "       ifconfig interface mtu n\n"
       "       ifconfig interface up | down\n",
       ifconfigAccepts, ifconfigEffect},
      {"route", kRoute,
       "usage: route -n get default\n"
       "       route -q -n add | delete -inet | -inet6 -host address [-gateway address]\n"
       "       route -q -n add | delete -inet | -inet6 -net prefix -interface name\n",
       routeAccepts, routeEffect},
      {"networksetup", kNetworksetup,
       "Usage: networksetup -listallnetworkservices\n"
       "       networksetup -getdnsservers <networkservice>\n"
       "       networksetup -setdnsservers <networkservice> <dns1> [dns2] [...] | empty\n"
       "       networksetup -createnetworkservice <networkservicename> <hardwareport>\n"
       "       networksetup -setnetworkserviceenabled <networkservice> <on off>\n",
       networksetupAccepts, networksetupEffect, true, networksetupWrites, networksetupOnlyReads},
      {"pfctl", kPfctl, "usage: pfctl [-F states] [-f file] [-E] | -X token | -s info | -s rules\n",
       pfctlAccepts, pfctlEffect, true, nullptr, pfctlOnlyReads},
      {"launchctl", kLaunchctl, "Usage: launchctl bootout system/<label>\n", launchctlAccepts,
       launchctlEffect, true},
  };
  for (const auto& tool : kTools) {
    if (tool.name == basename) return tool;
  }
  return std::nullopt;
}

bool isIPv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isInterfaceName(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

bool isDecimal(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 10) return false;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  return std::stoul(text) <= max;
}

}  // namespace quillmere::standin
