/*
 * Runs the system's ifconfig and route tools to address a tunnel interface and steer traffic into
 * it, and reads the default route from route's output. Essential steps go through runToolChecked
 * and throw on a refusal; best-effort ones pass OnNonzeroExit::returnOutput or use
 * runToolBestEffort. Nothing is remembered between calls, so the caller supplies the interface,
 * server and gateway each time and has to pin the server's route before routeAllTrafficInto.
 */
#include "netconfig/routes.h"

#include <vector>

#include "base/errors.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"

namespace quillmere {

namespace {

// The value of the first line that begins, after blanks, with `label`:
// the line without any occurrence of the label, trimmed.
std::optional<std::string> labelledValue(std::string_view output, const std::string& label) {
  for (const auto& rawLine : splitNonEmpty(output, '\n')) {
    std::string line = trimBlanks(rawLine);
    if (line.rfind(label, 0) != 0) continue;
    // The search resumes at `at` because the erase has moved the rest of the line there: "gateway:
    // gateway:fe80::1%en0" loses both labels and gives "fe80::1%en0".
    for (auto at = line.find(label); at != std::string::npos; at = line.find(label, at)) {
      line.erase(at, label.size());
    }
    // A bare "gateway:" line gives an empty string, not nullopt, so callers treat the label as
    // found.
    return trimBlanks(line);
  }
  return std::nullopt;
}

std::vector<std::string> serverRouteAddition(const std::string& serverHost,
                                             const std::string& gateway) {
  return {"-q", "-n", "add", "-inet", "-host", serverHost, "-gateway", gateway};
}

}  // namespace

std::optional<std::string> parseDefaultGateway(std::string_view output) {
  return labelledValue(output, "gateway:");
}

std::optional<DefaultRoute> parseDefaultRoute(std::string_view output) {
  std::optional<std::string> gateway = parseDefaultGateway(output);
  if (!gateway) return std::nullopt;
  return DefaultRoute{*gateway, labelledValue(output, "interface:").value_or("")};
}

DefaultRoute currentDefaultRoute() {
  std::optional<DefaultRoute> route =
      parseDefaultRoute(runToolChecked(kRoute, {"-n", "get", "default"}));
  if (!route) throw ToolFailure("Could not determine the current network gateway.");
  return *route;
}

void configureInterface(const std::string& interfaceName, const std::string& ipv4,
                        const std::string& ipv6, int64_t mtu) {
  const std::string& i = interfaceName;
  // A refused IPv4 address or MTU leaves this call as an exception, so "up" below is not reached.
  runSideBySide(
      [&i, &ipv4] {
        // The address stands for both the local and the peer end of a point-to-point interface.
        runToolChecked(kIfconfig, {i, "inet", ipv4, ipv4, "alias"});
      },
      [&i, &ipv6] {
        runToolChecked(kIfconfig, {i, "inet6", ipv6, "prefixlen", "128", "alias"},
                       OnNonzeroExit::returnOutput);
      },
      [&i, mtu] {
        runToolChecked(kIfconfig, {i, "mtu", std::to_string(mtu)});
      });
  runToolChecked(kIfconfig, {i, "up"});
}

void pinServerRoute(const std::string& serverHost, const std::string& gateway) {
  runToolChecked(kRoute, serverRouteAddition(serverHost, gateway), OnNonzeroExit::returnOutput);
}

void routeAllTrafficInto(const std::string& interfaceName) {
  struct Half {
    const char* family;
    const char* net;
    OnNonzeroExit onNonzeroExit;  // the IPv6 halves are best effort
  };
  static const std::vector<Half> kHalves = {{"-inet", "0.0.0.0/1", OnNonzeroExit::fail},
                                            {"-inet", "128.0.0.0/1", OnNonzeroExit::fail},
                                            {"-inet6", "::/1", OnNonzeroExit::returnOutput},
                                            {"-inet6", "8000::/1", OnNonzeroExit::returnOutput}};
  runSideBySide(kHalves, [&interfaceName](const Half& half) {
    runToolChecked(kRoute,
                   {"-q", "-n", "add", half.family, "-net", half.net, "-interface", interfaceName},
                   half.onNonzeroExit);
  });
}

void removeServerRoute(const std::string& serverHost) {
  // Clean-up never fails; the host route may already be gone.
  runToolBestEffort(kRoute, {"-q", "-n", "delete", "-inet", "-host", serverHost});
}

void repinServerRoute(const std::string& serverHost, const std::string& gateway) {
  removeServerRoute(serverHost);
  // A refusal counts here, unlike in pinServerRoute: after the removal, an older route can't be
  // relied on to serve instead.
  runToolChecked(kRoute, serverRouteAddition(serverHost, gateway));
}

void holdServerUnreachable(const std::string& serverHost) {
  removeServerRoute(serverHost);
  // The loopback gateway is route(8)'s form for a route that only refuses.
  runToolChecked(kRoute, {"-q", "-n", "add", "-inet", "-host", serverHost, "127.0.0.1", "-reject"});
}

}  // namespace quillmere
