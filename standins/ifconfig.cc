// ifconfig on iproute2: shows an interface the way macOS prints it and
// changes its addresses, MTU and up state.
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "standins/run.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

// macOS flag bits, in the order macOS prints them.
const std::vector<std::pair<std::string, unsigned>> kFlags = {
    {"UP", 0x1},           {"BROADCAST", 0x2},  {"LOOPBACK", 0x8},
    {"POINTOPOINT", 0x10}, {"RUNNING", 0x40},   {"NOARP", 0x80},
    {"PROMISC", 0x100},    {"ALLMULTI", 0x200}, {"MULTICAST", 0x8000},
};

std::string netmask(unsigned prefixLength) {
  unsigned long mask = prefixLength == 0 ? 0 : (0xffffffffUL << (32 - prefixLength)) & 0xffffffffUL;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", mask);
  return text;
}

Reply missing(const std::string& interfaceName) {
  return {"ifconfig: interface " + interfaceName + " does not exist\n", 1};
}

Reply show(const std::string& interfaceName) {
  auto result = run({ipPath(), "-j", "addr", "show", "dev", interfaceName});
  if (result.status != 0) return missing(interfaceName);
  const auto link = nlohmann::json::parse(result.output).at(0);
  std::vector<std::string> linuxFlags = link.value("flags", std::vector<std::string>{});
  auto has = [&](const std::string& flag) {
    return std::find(linuxFlags.begin(), linuxFlags.end(), flag) != linuxFlags.end();
  };
  unsigned bits = 0;
  std::string names;
  for (const auto& [name, bit] : kFlags) {
    if (!has(name == "RUNNING" ? "LOWER_UP" : name)) continue;
    bits |= bit;
    names += (names.empty() ? "" : ",") + name;
  }
  char head[64];
  std::snprintf(head, sizeof head, ": flags=%x<", bits);
  std::string output =
      interfaceName + head + names + "> mtu " + std::to_string(link.value("mtu", 0)) + "\n";
  for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
    const std::string local = address.value("local", "");
    const unsigned prefixLength = address.value("prefixlen", 0u);
    if (address.value("family", "") == "inet") {
      output += "\tinet " + local;
      if (address.contains("address") || has("POINTOPOINT")) {
        output += " --> " + address.value("address", local);
      }
      output += " netmask " + netmask(prefixLength);
      if (address.contains("broadcast")) output += " broadcast " + address.value("broadcast", "");
      output += "\n";
    } else if (address.value("family", "") == "inet6") {
      output += "\tinet6 " + local + " prefixlen " + std::to_string(prefixLength) + "\n";
    }
  }
  return {output, 0};
}

Reply change(const std::vector<std::string>& ipArgs, const std::string& interfaceName) {
  if (if_nametoindex(interfaceName.c_str()) == 0) return missing(interfaceName);
  std::vector<std::string> argv = {ipPath()};
  argv.insert(argv.end(), ipArgs.begin(), ipArgs.end());
  auto result = run(argv);
  if (result.status == 0) return {};
  return {"ifconfig: " + toolReason(result.output) + "\n", 1};
}

}  // namespace

bool ifconfigAccepts(const Args& args) {
  if (args.empty() || !isInterfaceName(args[0])) return false;
  if (args.size() == 1) return true;
  if (args.size() == 2) return args[1] == "up" || args[1] == "down";
  if (args.size() == 3) return args[1] == "mtu" && isDecimal(args[2], 65535);
  if (args.size() == 5) {
    return args[1] == "inet" && isIPv4(args[2]) && isIPv4(args[3]) && args[4] == "alias";
  }
  if (args.size() == 6) {
    return args[1] == "inet6" && isIPv6(args[2]) && args[3] == "prefixlen" &&
           isDecimal(args[4], 128) && args[5] == "alias";
  }
  return false;
}

Reply ifconfigEffect(const Args& args) {
  const std::string& name = args[0];
  if (args.size() == 1) return show(name);
  if (args.size() == 2) return change({"link", "set", "dev", name, args[1]}, name);
  if (args.size() == 3) return change({"link", "set", "dev", name, "mtu", args[2]}, name);
  if (args.size() == 5) {
    return change({"-4", "addr", "add", args[2], "peer", args[3], "dev", name}, name);
  }
  return change({"-6", "addr", "add", args[2] + "/" + args[4], "dev", name}, name);
}

}  // namespace quillmere::standin
