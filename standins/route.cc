// route on iproute2: reads the IPv4 default route and adds or deletes the
// host and half-space routes.
#include <nlohmann/json.hpp>

#include "standins/run.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

bool isFamilyAddress(const std::string& family, const std::string& text) {
  return family == "-inet" ? isIPv4(text) : isIPv6(text);
}

bool isHalfSpace(const std::string& family, const std::string& prefix) {
  if (family == "-inet") return prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1";
  return prefix == "::/1" || prefix == "8000::/1";
}

// route(8)'s host route that only refuses: the loopback as its gateway and
// the -reject modifier, which iproute2 calls an unreachable route.
bool isRejectRoute(const Args& args) {
  return args.size() == 8 && args[3] == "-inet" && args[6] == "127.0.0.1" && args[7] == "-reject";
}

Reply getDefault() {
  auto result = run({ipPath(), "-4", "-j", "route", "show", "default"});
  auto routes = result.status == 0 && !trimmed(result.output).empty()
                    ? nlohmann::json::parse(result.output)
                    : nlohmann::json::array();
  std::string output = "   route to: default\n";
  if (routes.empty()) {
    return {output + "route: writing to routing socket: not in table\n", 1};
  }
  const auto& route = routes.at(0);
  output += "destination: default\n       mask: default\n";
  const bool viaGateway = route.contains("gateway");
  if (viaGateway) output += "    gateway: " + route.at("gateway").get<std::string>() + "\n";
  output += "  interface: " + route.value("dev", "") + "\n";
  output += viaGateway ? "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
                       : "      flags: <UP,DONE,STATIC>\n";
  return {output, 0};
}

}  // namespace

bool routeAccepts(const Args& args) {
  if (args == Args{"-n", "get", "default"}) return true;
  if (args.size() != 6 && args.size() != 8) return false;
  if (args[0] != "-q" || args[1] != "-n" || (args[2] != "add" && args[2] != "delete")) return false;
  const std::string& family = args[3];
  if (family != "-inet" && family != "-inet6") return false;
  if (args[4] == "-host" && isFamilyAddress(family, args[5])) {
    if (args.size() == 6) return args[2] == "delete";
    if (isRejectRoute(args)) return args[2] == "add";
    return args[6] == "-gateway" && isFamilyAddress(family, args[7]);
  }
  return args.size() == 8 && args[4] == "-net" && isHalfSpace(family, args[5]) &&
         args[6] == "-interface" && isInterfaceName(args[7]);
}

Reply routeEffect(const Args& args) {
  if (args[0] == "-n") return getDefault();
  const bool v4 = args[3] == "-inet";
  std::vector<std::string> argv = {ipPath(), v4 ? "-4" : "-6", "route",
                                   args[2] == "add" ? "add" : "del"};
  if (isRejectRoute(args)) {
    argv.insert(argv.end(), {"unreachable", args[5] + "/32"});
  } else if (args[4] == "-host") {
    argv.push_back(args[5] + (v4 ? "/32" : "/128"));
    if (args.size() == 8) argv.insert(argv.end(), {"via", args[7]});
  } else {
    argv.insert(argv.end(), {args[5], "dev", args[7]});
  }
  auto result = run(argv);
  if (result.status == 0) return {};
  return {"route: writing to routing socket: " + toolReason(result.output) + "\n", 1};
}

}  // namespace quillmere::standin
