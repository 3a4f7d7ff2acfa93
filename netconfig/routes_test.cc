// Call sequences and failure paths of addressing and routes, against the
// recording stand-ins of ifconfig and route.
#include "netconfig/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/settings.h"
#include "tests/support/recording.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

using namespace quillmere::testing;
using nlohmann::json;

// The paths are spelled out so that the expected calls don't follow the constants routes.cc runs
// with.
const std::string kIfconfig = "/sbin/ifconfig";
const std::string kRoute = "/sbin/route";

// Exit status 1 makes the call a refusal; where the code checks it, `output` comes back trimmed in
// the error after "route failed: " or "ifconfig failed: ".
json refuse(const std::string& tool, const std::vector<std::string>& argv,
            const std::string& output) {
  return standinRule(tool, argv, output, 1);
}

// Leaves the exit status at standinRule's default, which the tests here rely on as success.
json answer(const std::string& tool, const std::vector<std::string>& argv,
            const std::string& output) {
  return standinRule(tool, argv, output);
}

// Compared for equality with the whole call log, so a second query or any other tool call fails
// the test.
const Calls kGatewayQuery = {{kRoute, "-n", "get", "default"}};

TEST(CurrentDefaultGateway, ReadsTheFirstGatewayLine) {
  struct Case {
    std::string output, gateway;
  };
  const Case cases[] = {
      {"   route to: default\ndestination: default\n       mask: default\n    gateway: "
       "192.168.1.1\n  interface: en0\n",
       "192.168.1.1"},
      {"\tgateway:\t10.0.0.1 \n gateway: 10.0.0.2\n", "10.0.0.1"},
      {"gateway:\n", ""},
      {"gateway: gateway:fe80::1%en0\n", "fe80::1%en0"},
  };
  for (const Case& c : cases) {
    record(json::array({answer(kRoute, {"-n", "get", "default"}, c.output)}));
    EXPECT_EQ(currentDefaultRoute().gateway, c.gateway) << c.output;
    EXPECT_EQ(standinCalls(), kGatewayQuery);
  }
}

TEST(CurrentDefaultGateway, FailsWithoutAGatewayLineOrWhenRouteFails) {
  struct Case {
    json rule;
    std::string error;
  };
  // The second case has the label after "x", and a label counts only at the start of a trimmed
  // line. In the third the tool itself fails, so its own words are reported in place of the
  // parser's message.
  const Case cases[] = {
      {answer(kRoute, {"-n", "get", "default"}, "   route to: default\n  interface: en0\n"),
       "Could not determine the current network gateway."},
      {answer(kRoute, {"-n", "get", "default"}, "   route to: default\n x gateway: 1.2.3.4\n"),
       "Could not determine the current network gateway."},
      {refuse(kRoute, {"-n", "get", "default"}, "route: writing to routing socket: not in table\n"),
       "route failed: route: writing to routing socket: not in table"},
  };
  for (const Case& c : cases) {
    record(json::array({c.rule}));
    EXPECT_EQ(errorOf([] { currentDefaultRoute(); }), c.error);
    EXPECT_EQ(standinCalls(), kGatewayQuery);
  }
}

TEST(CurrentDefaultRoute, ReadsTheGatewayAndTheInterfaceFromOneCall) {
  struct Case {
    std::string output, gateway, interfaceName;
  };
  // Each label is searched for on its own, so the interface line may come before the gateway line,
  // and the first of two wins: en5, not en0. Without an interface line the name is empty and the
  // call still succeeds.
  const Case cases[] = {
      {"   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       "192.168.1.1", "en0"},
      {"  interface: en5\n  interface: en0\n gateway: 10.0.0.1\n", "10.0.0.1", "en5"},
      {"gateway: 10.0.0.1\n", "10.0.0.1", ""},
  };
  for (const Case& c : cases) {
    record(json::array({answer(kRoute, {"-n", "get", "default"}, c.output)}));
    DefaultRoute route = currentDefaultRoute();
    EXPECT_EQ(route.gateway, c.gateway) << c.output;
    EXPECT_EQ(route.interfaceName, c.interfaceName) << c.output;
    EXPECT_EQ(standinCalls(), kGatewayQuery);
  }
}

// The exact arguments of each ifconfig step. They serve both as the calls expected and as the keys
// of the refusal rules, so a changed argument would also stop a refusal from matching.
const std::vector<std::string> kInet = {"utun3", "inet", "10.66.66.4", "10.66.66.4", "alias"};
const std::vector<std::string> kInet6 = {"utun3",     "inet6", "fd42:42:42::4",
                                         "prefixlen", "128",   "alias"};
const std::vector<std::string> kMtu = {"utun3", "mtu", "1420"};
const std::vector<std::string> kUp = {"utun3", "up"};

Calls ifconfigCalls(std::initializer_list<std::vector<std::string>> argvs) {
  return toolCalls(kIfconfig, argvs);
}

// The addresses and the MTU side by side, then "up" once all three hold.
TEST(ConfigureInterface, RunsTheFourStepsAndStopsOnlyAtAnEssentialRefusal) {
  struct Case {
    std::string name;
    json rules;
    std::string error;
    bool up;  // whether "up" follows
  };
  // errorOf gives "(no error)" when nothing is thrown. In the last case "up" is itself refused, so
  // it still appears among the calls, and with no output from the tool the message ends right
  // after the colon.
  const Case cases[] = {
      {"all accepted", json::array(), "(no error)", true},
      {"IPv6 refused", json::array({refuse(kIfconfig, kInet6, "ifconfig: no ipv6\n")}),
       "(no error)", true},
      {"IPv4 refused", json::array({refuse(kIfconfig, kInet, " ifconfig: SIOCAIFADDR: bad \n\n")}),
       "ifconfig failed: ifconfig: SIOCAIFADDR: bad", false},
      {"MTU refused", json::array({refuse(kIfconfig, kMtu, "ifconfig: mtu\n")}),
       "ifconfig failed: ifconfig: mtu", false},
      {"up refused", json::array({refuse(kIfconfig, kUp, "")}), "ifconfig failed: ", true},
  };
  for (const Case& c : cases) {
    record(c.rules);
    EXPECT_EQ(errorOf([] { configureInterface("utun3", "10.66.66.4", "fd42:42:42::4", 1420); }),
              c.error)
        << c.name;
    // One stage of three branches, since calls made side by side may be logged in any order; a
    // plain comparison of sequences would depend on timing.
    std::vector<Branches> stages = {
        {ifconfigCalls({kInet}), ifconfigCalls({kInet6}), ifconfigCalls({kMtu})}};
    // After a refused IPv4 address or MTU the expected calls end with the first stage, which shows
    // that the interface was not brought up.
    if (c.up) stages.push_back({ifconfigCalls({kUp})});
    const Calls calls = standinCalls();
    EXPECT_TRUE(matchesStages(calls, stages)) << c.name << "\n" << describe(calls);
  }
}

// The server's host route names a gateway, while the four halves below name the interface and no
// gateway.
const std::vector<std::string> kHostRoute = {"-q",    "-n",         "add",      "-inet",
                                             "-host", "192.0.2.10", "-gateway", "192.168.1.1"};
const std::vector<std::string> kLow4 = {"-q",   "-n",        "add",        "-inet",
                                        "-net", "0.0.0.0/1", "-interface", "utun3"};
const std::vector<std::string> kHigh4 = {"-q",   "-n",          "add",        "-inet",
                                         "-net", "128.0.0.0/1", "-interface", "utun3"};
const std::vector<std::string> kLow6 = {"-q",   "-n",   "add",        "-inet6",
                                        "-net", "::/1", "-interface", "utun3"};
const std::vector<std::string> kHigh6 = {"-q",   "-n",       "add",        "-inet6",
                                         "-net", "8000::/1", "-interface", "utun3"};

Calls routeCalls(std::initializer_list<std::vector<std::string>> argvs) {
  return toolCalls(kRoute, argvs);
}

TEST(PinServerRoute, AddsTheHostRouteAndIgnoresARefusal) {
  // The empty rule list lets the addition through; the other refuses it. Both runs must make the
  // same single call and throw nothing.
  for (const json& rules : {json::array(), json::array({refuse(kRoute, kHostRoute, "exists\n")})}) {
    record(rules);
    EXPECT_NO_THROW(pinServerRoute("192.0.2.10", "192.168.1.1"));
    EXPECT_EQ(standinCalls(), routeCalls({kHostRoute}));
  }
}

// All four halves side by side, whatever one of them meets; only a refused
// IPv4 half fails.
TEST(RouteAllTrafficInto, AddsTheFourHalvesAndFailsOnlyAtAnIPv4One) {
  struct Case {
    std::string name;
    json rules;
    std::string error;
  };
  // Both IPv6 halves are refused at once without an error, whereas one refused IPv4 half is enough
  // to fail. Each IPv4 half is tried separately, so neither can become best effort unnoticed.
  const Case cases[] = {
      {"all accepted", json::array(), "(no error)"},
      {"IPv6 routes refused",
       json::array({refuse(kRoute, kLow6, "x\n"), refuse(kRoute, kHigh6, "y\n")}), "(no error)"},
      {"lower IPv4 half refused", json::array({refuse(kRoute, kLow4, "route: File exists\n")}),
       "route failed: route: File exists"},
      {"upper IPv4 half refused", json::array({refuse(kRoute, kHigh4, "route: nope\n")}),
       "route failed: route: nope"},
  };
  for (const Case& c : cases) {
    record(c.rules);
    EXPECT_EQ(errorOf([] { routeAllTrafficInto("utun3"); }), c.error) << c.name;
    // All four calls are expected in every case, the failing ones included: a refused half must
    // not keep the others from being tried.
    const Calls calls = standinCalls();
    EXPECT_TRUE(matchesStages(calls, {{routeCalls({kLow4}), routeCalls({kHigh4}),
                                       routeCalls({kLow6}), routeCalls({kHigh6})}}))
        << c.name << "\n"
        << describe(calls);
  }
}

TEST(RemoveRoutes, DeletesTheHostRouteAndNeverFails) {
  // The deletion names only the host, so it doesn't depend on which gateway the route was pinned
  // to.
  const std::vector<std::string> deletion = {"-q", "-n", "delete", "-inet", "-host", "192.0.2.10"};
  for (int status : {0, 1}) {
    json rule = answer(kRoute, deletion, "route: not in table\n");
    // Overrides the status set by answer, so that the same output is met once with success and
    // once with failure.
    rule["status"] = status;
    record(json::array({rule}));
    EXPECT_NO_THROW(removeServerRoute("192.0.2.10"));
    EXPECT_EQ(standinCalls(), routeCalls({deletion}));
  }
}

TEST(RepinServerRoute, DeletesThenAddsAndFailsOnlyWhenTheAdditionIsRefused) {
  const std::vector<std::string> deletion = {"-q", "-n", "delete", "-inet", "-host", "192.0.2.10"};
  // The gateway differs from the one in kHostRoute, as when the Mac has moved to another network.
  const std::vector<std::string> addition = {"-q",    "-n",         "add",      "-inet",
                                             "-host", "192.0.2.10", "-gateway", "10.1.1.1"};
  struct Case {
    std::string name;
    json rules;
    std::string error;
  };
  // A refused deletion is ignored and the addition still follows; only a refused addition reaches
  // the caller.
  const Case cases[] = {
      {"both accepted", json::array(), "(no error)"},
      {"nothing to delete", json::array({refuse(kRoute, deletion, "route: not in table\n")}),
       "(no error)"},
      {"addition refused",
       json::array({refuse(kRoute, addition, "route: Network is unreachable\n")}),
       "route failed: route: Network is unreachable"},
  };
  for (const Case& c : cases) {
    record(c.rules);
    EXPECT_EQ(errorOf([] { repinServerRoute("192.0.2.10", "10.1.1.1"); }), c.error) << c.name;
    // Compared in sequence, not as side-by-side branches: the deletion has to come first, or it
    // would remove the route just added.
    EXPECT_EQ(standinCalls(), routeCalls({deletion, addition})) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
