// The stand-ins as the helper meets them inside the sandbox: at the macOS
// paths, driven by rules.json, with real effects in the sandbox's network
// namespace.
#include "tests/support/standins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "killswitch/ruleset.h"
#include "standins/run.h"
#include "standins/text.h"
#include "tests/support/process.h"

namespace quillmere {
namespace {

using nlohmann::json;
using standin::RunResult;
using Args = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;
using HeldCall = quillmere::HeldCall;

RunResult tool(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  return standin::run(argv);
}

RunResult ip(const std::vector<std::string>& args) { return tool(standin::ipPath(), args); }

void expectReply(const RunResult& result, const std::string& output, int status,
                 const std::string& what) {
  EXPECT_EQ(result.output, output) << what;
  EXPECT_EQ(result.status, status) << what;
}

std::string fileText(const std::string& path) {
  std::string text;
  EXPECT_TRUE(standin::readFile(path, text)) << path;
  return text;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void recording(const json& rules = json::array()) {
  setStandinRules({{"mode", "recording"}, {"rules", rules}});
  clearStandinCalls();
}

void effect() {
  setStandinRules({{"mode", "effect"}, {"rules", json::array()}});
  clearStandinCalls();
}

TEST(StandinRules, FirstMatchingRuleAnswersAndEveryCallIsLogged) {
  recording({
      {{"tool", "/sbin/route"},
       {"match", "prefix"},
       {"argv", {"-q", "-n", "add"}},
       {"output", "first\n"},
       {"status", 3}},
      {{"tool", "/sbin/route"}, {"match", "prefix"}, {"argv", {"-q"}}, {"output", "second\n"}},
      {{"tool", "/sbin/route"}, {"argv", {"-q"}}, {"output", "never: exact\n"}},
      {{"tool", "/sbin/route"},
       {"match", "exact"},
       {"argv", {"-n", "get", "default"}},
       {"output", "    gateway: 192.0.2.1\n"}},
      {{"tool", "/sbin/ifconfig"}, {"argv", {"utun4"}}, {"output", "other tool\n"}},
  });
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"/sbin/route",
       {"-q", "-n", "add", "-inet", "-host", "192.0.2.10", "-gateway", "192.0.2.1"},
       "first\n",
       3},
      {"/sbin/route", {"-q", "-n", "delete", "-inet", "-host", "192.0.2.10"}, "second\n", 0},
      {"/sbin/route", {"-n", "get", "default"}, "    gateway: 192.0.2.1\n", 0},
      {"/sbin/ifconfig", {"utun4", "up"}, "", 0},
      {"/sbin/ifconfig", {"utun3"}, "", 0},
      {"/usr/sbin/networksetup", {"-listallnetworkservices"}, "", 0},
      {"/sbin/pfctl", {"-E"}, "", 0},
      {"/bin/launchctl", {"bootout", "system/com.quillmere.helper"}, "", 0},
  };
  Calls expected;
  for (const auto& c : cases) {
    expectReply(tool(c.path, c.args), c.output, c.status, c.path + " " + c.args.at(0));
    expected.push_back({c.path});
    expected.back().insert(expected.back().end(), c.args.begin(), c.args.end());
  }
  EXPECT_EQ(standinCalls(), expected);
  clearStandinCalls();
  EXPECT_EQ(standinCalls(), Calls{});
}

TEST(StandinRules, ArrayKeepsTheModeAndEffectRuleTakesRealOutput) {
  effect();
  setStandinRules(json::array({{{"tool", "/sbin/ifconfig"},
                                {"argv", {"utun9", "up"}},
                                {"output", "scripted\n"},
                                {"status", 1}}}));
  EXPECT_EQ(json::parse(fileText(standin::kRulesPath))["mode"], "effect");
  expectReply(tool("/sbin/ifconfig", {"utun9", "up"}), "scripted\n", 1, "scripted answer");
  expectReply(tool("/sbin/ifconfig", {"utun9"}), "ifconfig: interface utun9 does not exist\n", 1,
              "unmatched call in effect mode");

  recording({{{"tool", "/sbin/ifconfig"}, {"argv", {"utun9"}}, {"effect", true}}});
  expectReply(tool("/sbin/ifconfig", {"utun9"}), "ifconfig: interface utun9 does not exist\n", 1,
              "effect rule in recording mode");
}

TEST(StandinUsage, OtherArgumentFormsAreRefusedEvenWhenARuleMatches) {
  recording({{{"tool", "/sbin/route"}, {"match", "prefix"}, {"argv", json::array()}}});
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::string ifconfigUsage = "usage: ifconfig interface";
  const std::string routeUsage = "usage: route -n get default";
  const std::string networksetupUsage = "Usage: networksetup -listallnetworkservices";
  const std::string pfctlUsage = "usage: pfctl [-F states] [-f file] [-E] | -X token";
  const std::vector<Case> cases = {
      {"/sbin/ifconfig", {}, ifconfigUsage},
      {"/sbin/ifconfig", {"utun3", "inet", "10.66.66.4", "alias"}, ifconfigUsage},
      {"/sbin/ifconfig", {"utun3", "inet", "10.66.66.4", "fd42::1", "alias"}, ifconfigUsage},
      {"/sbin/ifconfig",
       {"utun3", "inet6", "fd42:42:42::4", "prefixlen", "129", "alias"},
       ifconfigUsage},
      {"/sbin/ifconfig", {"utun3", "mtu", "big"}, ifconfigUsage},
      {"/sbin/ifconfig", {"utun3", "delete"}, ifconfigUsage},
      {"/sbin/ifconfig", {"utun 3"}, ifconfigUsage},
      {"/sbin/route", {"-n", "get", "192.0.2.1"}, routeUsage},
      {"/sbin/route", {"get", "default"}, routeUsage},
      {"/sbin/route", {"-q", "-n", "add", "-inet", "-host", "192.0.2.10"}, routeUsage},
      {"/sbin/route",
       {"-q", "-n", "add", "-inet", "-net", "10.0.0.0/8", "-interface", "utun3"},
       routeUsage},
      {"/sbin/route",
       {"-q", "-n", "add", "-inet6", "-net", "0.0.0.0/1", "-interface", "utun3"},
       routeUsage},
      {"/sbin/route",
       {"-q", "-n", "change", "-inet", "-host", "192.0.2.10", "-gateway", "192.0.2.1"},
       routeUsage},
      {"/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi"}, networksetupUsage},
      {"/usr/sbin/networksetup",
       {"-setdnsservers", "Wi-Fi", "empty", "192.0.2.53"},
       networksetupUsage},
      {"/usr/sbin/networksetup", {"-getdnsservers"}, networksetupUsage},
      {"/usr/sbin/networksetup", {"-listnetworkserviceorder"}, networksetupUsage},
      {"/usr/sbin/networksetup", {"-createnetworkservice", "USB LAN"}, networksetupUsage},
      {"/usr/sbin/networksetup", {"-setnetworkserviceenabled", "Wi-Fi", "yes"}, networksetupUsage},
      {"/sbin/pfctl", {"-e"}, pfctlUsage},
      {"/sbin/pfctl", {"-d"}, pfctlUsage},
      {"/sbin/pfctl", {"-X"}, pfctlUsage},
      {"/sbin/pfctl", {"-n", "-f", "/etc/pf.conf"}, pfctlUsage},
      {"/sbin/pfctl", {"-E", "-f", "/etc/pf.conf", "-E"}, pfctlUsage},
      {"/sbin/pfctl", {"-F", "rules"}, pfctlUsage},
      {"/sbin/pfctl", {"-E", "-f"}, pfctlUsage},
      {"/bin/launchctl", {"bootout", "gui/501/com.quillmere.helper"}, "Usage: launchctl bootout"},
      {"/bin/launchctl", {"unload", "system/com.quillmere.helper"}, "Usage: launchctl bootout"},
      {"/bin/launchctl", {"bootout", "system/"}, "Usage: launchctl bootout"},
  };
  Calls expected;
  for (const auto& c : cases) {
    auto result = tool(c.path, c.args);
    std::string described = c.path;
    for (const auto& arg : c.args) described += " " + arg;
    EXPECT_EQ(result.status, 64) << described;
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')).substr(0, c.firstLine.size()),
              c.firstLine)
        << described;
    expected.push_back({c.path});
    expected.back().insert(expected.back().end(), c.args.begin(), c.args.end());
  }
  EXPECT_EQ(standinCalls(), expected);
}

// A stand-in call made by a child of the test, its caller, which the test
// can kill while the call is held; `result` carries the call's status and
// output once it returns.
struct Caller {
  pid_t pid = -1;
  int result = -1;
};

Caller callInChild(const std::string& path, const Args& args) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Caller caller;
  caller.pid = fork();
  if (caller.pid == 0) {
    RunResult result = tool(path, args);
    std::string text = std::to_string(result.status) + "\n" + result.output;
    _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(ends[1]);
  caller.result = ends[0];
  return caller;
}

RunResult finish(const Caller& caller) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(caller.result, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(caller.result);
  waitpid(caller.pid, nullptr, 0);
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return {-1, text};
  return {std::stoi(text.substr(0, newline)), text.substr(newline + 1)};
}

bool returned(const Caller& caller) {
  pollfd ready{caller.result, POLLIN, 0};
  return poll(&ready, 1, 10000) == 1;
}

const std::string kHoldFile = "/tmp/standins-hold";
const std::string kClaimedHoldFile = kHoldFile + ".held";

json heldRule(const std::string& path, const Args& args, const json& hold) {
  return {{"tool", path}, {"argv", args}, {"effect", true}, {"hold", hold}};
}

TEST(StandinHold, AFileHoldTakesTheCallAfterItsCountWhichActsOnceReleased) {
  std::filesystem::remove(standin::kHeldLogPath);
  const Args getDefault = {"-n", "get", "default"};
  const std::string gateway = "    gateway: 192.0.2.1\n";
  json rule = heldRule("/sbin/route", getDefault, kHoldFile);
  rule["effect"] = false;
  rule["output"] = gateway;
  recording(json::array({rule}));
  writeText(kHoldFile, "1\n");
  // Bounded, so that a call held by mistake fails the test instead of hanging it.
  auto goesOn = [&](const std::string& which) {
    const Caller call = callInChild("/sbin/route", getDefault);
    ASSERT_TRUE(returned(call)) << which << " call is held";
    expectReply(finish(call), gateway, 0, which + " call");
  };

  goesOn("the first");
  const Caller second = callInChild("/sbin/route", getDefault);
  const auto held = waitForHeldCalls(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].argv, (Args{"/sbin/route", "-n", "get", "default"}));
  EXPECT_FALSE(std::filesystem::exists(kHoldFile));
  goesOn("a later");
  EXPECT_EQ(kill(held[0].pid, 0), 0) << "the second call is still held";

  std::filesystem::remove(kClaimedHoldFile);
  expectReply(finish(second), gateway, 0, "released");
  EXPECT_EQ(heldCalls().size(), 1u);
  EXPECT_EQ(standinCalls().size(), 3u);
}

TEST(StandinHold, AHeldCallEndsWithItsCallerWithoutActing) {
  // Orphans come to the test, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Args setDns = {"-setdnsservers", "Wi-Fi", "192.0.2.53"};
  for (const json& hold : {json(kHoldFile), json(true)}) {
    SCOPED_TRACE(hold.dump());
    effect();
    std::filesystem::remove(standin::kHeldLogPath);
    seedNetworkServices({{"Wi-Fi", true, {}}});
    setStandinRules(json::array({heldRule("/usr/sbin/networksetup", setDns, hold)}));
    writeText(kHoldFile, "");

    const Caller caller = callInChild("/usr/sbin/networksetup", setDns);
    const auto held = waitForHeldCalls(1);
    ASSERT_EQ(held.size(), 1u);
    kill(caller.pid, SIGKILL);
    finish(caller);
    const auto status = testing::waitWithin10Seconds(held[0].pid);
    ASSERT_TRUE(status) << "the held call outlived its caller";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    EXPECT_EQ(networkServicesState(), (std::vector<NetworkService>{{"Wi-Fi", true, {}}}));
    std::filesystem::remove(kClaimedHoldFile);
  }
}

TEST(StandinHold, MalformedHoldsAreRefused) {
  struct Case {
    json rule;
    std::string reason;
  };
  const Args up = {"utun3", "up"};
  json atWithoutHold = {{"tool", "/sbin/ifconfig"}, {"argv", up}, {"at", "start"}};
  json toolAtTunName = heldRule("/sbin/ifconfig", up, kHoldFile);
  toolAtTunName["at"] = "tun-name";
  // Only a write through configd's preferences lock (networksetup's) has a
  // lock to wait at.
  json toolAtLock = heldRule("/sbin/ifconfig", up, kHoldFile);
  toolAtLock["at"] = "lock";
  const std::string onlyAtStart =
      ": a tool holds only at \"start\", a preferences write also at "
      "\"lock\"";
  const std::vector<Case> cases = {
      {heldRule("/sbin/ifconfig", up, "tmp/hold"), ": \"hold\" needs an absolute path"},
      {heldRule("/sbin/ifconfig", up, 5), ": \"hold\" is a path or true"},
      {heldRule("/sbin/ifconfig", up, false), ": \"hold\" is a path or true"},
      {atWithoutHold, ": \"at\" without \"hold\""},
      {toolAtTunName, onlyAtStart},
      {toolAtLock, onlyAtStart},
  };
  for (const Case& c : cases) {
    recording(json::array({c.rule}));
    writeText(kHoldFile, "");
    expectReply(tool("/sbin/ifconfig", up),
                "quillmere-standin: " + standin::kRulesPath + c.reason + "\n", 70, c.reason);
  }
  std::filesystem::remove(kHoldFile);
}

TEST(StandinIfconfig, AddressesMtuAndStateRoundTrip) {
  effect();
  ASSERT_EQ(ip({"tuntap", "add", "dev", "utun7", "mode", "tun"}).status, 0);
  const std::vector<std::vector<std::string>> steps = {
      {"utun7", "inet", "10.66.66.4", "10.66.66.4", "alias"},
      {"utun7", "inet6", "fd42:42:42::4", "prefixlen", "128", "alias"},
      {"utun7", "mtu", "1420"},
      {"utun7", "up"},
  };
  for (const auto& step : steps) expectReply(tool("/sbin/ifconfig", step), "", 0, step.at(1));
  const std::string v4 = " mtu 1420\n\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n";
  expectReply(tool("/sbin/ifconfig", {"utun7"}),
              "utun7: flags=8091<UP,POINTOPOINT,NOARP,MULTICAST>" + v4 +
                  "\tinet6 fd42:42:42::4 prefixlen 128\n",
              0, "shown up");
  expectReply(tool("/sbin/ifconfig", {"utun7", "inet", "10.66.66.4", "10.66.66.4", "alias"}),
              "ifconfig: ipv4: Address already assigned.\n", 1, "address twice");
  expectReply(tool("/sbin/ifconfig", {"utun7", "down"}), "", 0, "down");
  // Linux, unlike macOS, drops an interface's IPv6 addresses when it goes down.
  expectReply(tool("/sbin/ifconfig", {"utun7"}),
              "utun7: flags=8090<POINTOPOINT,NOARP,MULTICAST>" + v4, 0, "shown down");
  EXPECT_EQ(ip({"tuntap", "del", "dev", "utun7", "mode", "tun"}).status, 0);
  for (const auto& step : steps) {
    expectReply(tool("/sbin/ifconfig", step), "ifconfig: interface utun7 does not exist\n", 1,
                "gone: " + step.at(1));
  }
  expectReply(tool("/sbin/ifconfig", {"utun7"}), "ifconfig: interface utun7 does not exist\n", 1,
              "gone");
}

TEST(StandinRoute, DefaultGatewayAndRoutesRoundTrip) {
  effect();
  const std::string noRoute =
      "   route to: default\nroute: writing to routing socket: not in table\n";
  expectReply(tool("/sbin/route", {"-n", "get", "default"}), noRoute, 1, "no default route");

  ASSERT_EQ(ip({"link", "add", "rt0", "type", "veth", "peer", "name", "rt1"}).status, 0);
  ASSERT_EQ(ip({"addr", "add", "192.0.2.2/24", "dev", "rt0"}).status, 0);
  ASSERT_EQ(ip({"link", "set", "rt0", "up"}).status, 0);
  ASSERT_EQ(ip({"tuntap", "add", "dev", "utun8", "mode", "tun"}).status, 0);
  ASSERT_EQ(ip({"link", "set", "utun8", "up"}).status, 0);
  ASSERT_EQ(ip({"route", "add", "default", "via", "192.0.2.1"}).status, 0);
  expectReply(tool("/sbin/route", {"-n", "get", "default"}),
              "   route to: default\n"
              "destination: default\n"
              "       mask: default\n"
              "    gateway: 192.0.2.1\n"
              "  interface: rt0\n"
              "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
              0, "default route");

  const std::vector<std::vector<std::string>> adds = {
      {"-q", "-n", "add", "-inet", "-host", "198.51.100.7", "-gateway", "192.0.2.1"},
      {"-q", "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun8"},
      {"-q", "-n", "add", "-inet", "-net", "128.0.0.0/1", "-interface", "utun8"},
      {"-q", "-n", "add", "-inet6", "-net", "::/1", "-interface", "utun8"},
      {"-q", "-n", "add", "-inet6", "-net", "8000::/1", "-interface", "utun8"},
  };
  for (const auto& add : adds) expectReply(tool("/sbin/route", add), "", 0, add.at(5));
  expectReply(tool("/sbin/route", adds.at(1)), "route: writing to routing socket: File exists\n", 1,
              "added twice");
  auto routes = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"route", "show"});
    return standin::trimmed(ip(argv).output);
  };
  EXPECT_EQ(routes({"-4"}),
            "0.0.0.0/1 dev utun8 scope link linkdown \n"
            "default via 192.0.2.1 dev rt0 linkdown \n"
            "128.0.0.0/1 dev utun8 scope link linkdown \n"
            "192.0.2.0/24 dev rt0 proto kernel scope link src 192.0.2.2 linkdown \n"
            "198.51.100.7 via 192.0.2.1 dev rt0 linkdown");
  EXPECT_NE(routes({"-6"}).find("::/1 dev utun8"), std::string::npos);
  EXPECT_NE(routes({"-6"}).find("8000::/1 dev utun8"), std::string::npos);

  expectReply(tool("/sbin/route", {"-q", "-n", "delete", "-inet", "-host", "198.51.100.7"}), "", 0,
              "host route deleted");
  EXPECT_EQ(routes({"-4"}).find("198.51.100.7"), std::string::npos);
  auto again = tool("/sbin/route", {"-q", "-n", "delete", "-inet", "-host", "198.51.100.7"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output.rfind("route: writing to routing socket: ", 0), 0u) << again.output;

  ip({"link", "del", "utun8"});
  ip({"link", "del", "rt0"});
  expectReply(tool("/sbin/route", {"-n", "get", "default"}), noRoute, 1, "default route gone");
}

TEST(StandinNetworksetup, ServiceDatabaseRoundTripsByteForByte) {
  effect();
  const std::vector<NetworkService> seeded = {
      {"Wi-Fi", true, {}},
      {"USB 10/100 LAN", false, {"192.0.2.53"}},
      {"Ethernet", true, {"192.0.2.54"}},
  };
  seedNetworkServices(seeded);
  const std::string original = networkServicesFile();
  EXPECT_EQ(
      original,
      "{\n  \"services\": [\n"
      "    {\n      \"name\": \"Wi-Fi\",\n      \"enabled\": true,\n      \"dns\": []\n    },\n"
      "    {\n      \"name\": \"USB 10/100 LAN\",\n      \"enabled\": false,\n"
      "      \"dns\": [\n        \"192.0.2.53\"\n      ]\n    },\n"
      "    {\n      \"name\": \"Ethernet\",\n      \"enabled\": true,\n"
      "      \"dns\": [\n        \"192.0.2.54\"\n      ]\n    }\n"
      "  ]\n}\n");
  const std::string networksetup = "/usr/sbin/networksetup";

  expectReply(tool(networksetup, {"-listallnetworkservices"}),
              "An asterisk (*) denotes that a network service is disabled.\n"
              "Wi-Fi\n*USB 10/100 LAN\nEthernet\n",
              0, "list");
  expectReply(tool(networksetup, {"-getdnsservers", "Wi-Fi"}),
              "There aren't any DNS Servers set on Wi-Fi.\n", 0, "none set");
  expectReply(tool(networksetup, {"-getdnsservers", "USB 10/100 LAN"}), "192.0.2.53\n", 0,
              "disabled service");
  expectReply(tool(networksetup, {"-setdnsservers", "Wi-Fi", "1.1.1.1", "2606:4700::1111"}), "", 0,
              "set");
  expectReply(tool(networksetup, {"-getdnsservers", "Wi-Fi"}), "1.1.1.1\n2606:4700::1111\n", 0,
              "read back");
  EXPECT_EQ(fileText(standin::kResolvConfPath), "nameserver 1.1.1.1\nnameserver 2606:4700::1111\n");
  auto changed = seeded;
  changed[0].dns = {"1.1.1.1", "2606:4700::1111"};
  EXPECT_EQ(networkServicesState(), changed);

  expectReply(tool(networksetup, {"-setdnsservers", "Wi-Fi", "empty"}), "", 0, "cleared");
  EXPECT_EQ(networkServicesFile(), original);
  EXPECT_EQ(fileText(standin::kResolvConfPath), "# No DNS servers are set on Wi-Fi.\n");

  expectReply(tool(networksetup, {"-getdnsservers", "Bluetooth PAN"}),
              "Bluetooth PAN is not a recognized network service.\n", 4, "unknown get");
  expectReply(tool(networksetup, {"-setdnsservers", "Bluetooth PAN", "empty"}),
              "Bluetooth PAN is not a recognized network service.\n", 4, "unknown set");
  expectReply(tool(networksetup, {"-setdnsservers", "Wi-Fi", "1.1.1.1", "resolver"}),
              "resolver is not a valid IP address.\n", 4, "not an address");
  EXPECT_EQ(networkServicesFile(), original);

  seedNetworkServices({{"Wi-Fi", false, {"192.0.2.53"}}});
  expectReply(tool(networksetup, {"-setdnsservers", "Wi-Fi", "empty"}), "", 0, "only disabled");
  EXPECT_EQ(fileText(standin::kResolvConfPath), "# No network service is enabled.\n");
}

// As the system adds a service (a USB adapter, a phone's tethering) or the
// user enables or disables one: the listing and resolv.conf follow.
TEST(StandinNetworksetup, ServicesAreAddedEnabledAndDisabledAsTheSystemDoes) {
  effect();
  seedNetworkServices({{"Wi-Fi", true, {"192.0.2.54"}}});
  const std::string networksetup = "/usr/sbin/networksetup";
  expectReply(tool(networksetup, {"-createnetworkservice", "iPhone USB", "iPhone USB"}), "", 0,
              "added");
  expectReply(tool(networksetup, {"-createnetworkservice", "iPhone USB", "iPhone USB"}),
              "iPhone USB is already a network service.\n", 4, "added twice");
  expectReply(tool(networksetup, {"-getdnsservers", "iPhone USB"}),
              "There aren't any DNS Servers set on iPhone USB.\n", 0, "a new service's servers");
  expectReply(tool(networksetup, {"-setdnsservers", "iPhone USB", "172.20.10.1"}), "", 0,
              "its own resolver");
  expectReply(tool(networksetup, {"-setnetworkserviceenabled", "Wi-Fi", "off"}), "", 0, "disabled");
  expectReply(tool(networksetup, {"-listallnetworkservices"}),
              "An asterisk (*) denotes that a network service is disabled.\n"
              "*Wi-Fi\niPhone USB\n",
              0, "listed after the others");
  // The first enabled service is the primary one, whose resolvers the
  // system uses.
  EXPECT_EQ(fileText(standin::kResolvConfPath), "nameserver 172.20.10.1\n");
  expectReply(tool(networksetup, {"-setnetworkserviceenabled", "Wi-Fi", "on"}), "", 0, "enabled");
  EXPECT_EQ(fileText(standin::kResolvConfPath), "nameserver 192.0.2.54\n");
  EXPECT_EQ(networkServicesState(),
            (std::vector<NetworkService>{{"Wi-Fi", true, {"192.0.2.54"}},
                                         {"iPhone USB", true, {"172.20.10.1"}}}));
  expectReply(tool(networksetup, {"-setnetworkserviceenabled", "Gone", "on"}),
              "Gone is not a recognized network service.\n", 4, "unknown service");
}

// The ruleset exactly as the helper generates it.
std::string killSwitchRules() { return killSwitchRuleset("utun3", "192.0.2.10", 63685); }

const std::string kRulesFile = "/tmp/standins-pf.conf";
const std::string kRefusal =
    kRulesFile + ":2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n";

TEST(StandinPfctl, EachRuleFormParsesAndOthersAreSyntaxErrors) {
  effect();
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"block drop all", true},
      {"pass quick on lo0 all", true},
      {"pass quick on utun3 all", true},
      {"pass out quick proto udp from any to 192.0.2.10 port 63685", true},
      {"pass in quick proto udp from 192.0.2.10 port 63685 to any", true},
      {"pass out quick proto udp from any port 68 to any port 67", true},
      {"pass in quick proto udp from any port 67 to any port 68", true},
      {"pass quick inet6 proto icmp6 all", true},
      {"block return out all", true},
      {"block drop in all", true},
      {"pass quick on lo0 all flags any", true},
      {"pass out quick proto udp from any to 192.0.2.10 port 63685 user root", true},
      {"pass in quick proto udp from any port 67 to any port 68 user 0", true},
      {"pass quick inet6 proto icmp6 from { fe80::/10, :: } to any icmp6-type { 133, 134 }", true},
      {"pass quick inet6 proto icmp6 from fe80::/10 to ff02::/16 icmp6-type 143", true},
      {"pass out quick proto icmp from 192.0.2.0/24 to any icmp-type 8", true},
      {"block return out quick inet from any to { 10.66.66.0/24, 192.0.2.10 }", true},
      {"block drop in quick inet6 from fd42:42:42::/64 to any", true},
      {"pass out quick inet from any to { 224.0.0.0/24, 239.255.255.250 }", true},
      {"pass in quick inet6 from { fe80::/10, fc00::/7 } to any", true},
      {"pass out quick inet from any to fc00::/7", false},
      {"scrub-anchor \"com.apple/*\"", true},
      {"nat-anchor \"com.apple/*\"", true},
      {"rdr-anchor \"com.apple/*\"", true},
      {"dummynet-anchor \"com.apple/*\"", true},
      {"anchor \"com.apple/*\"", true},
      {"load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"", true},
      {"# a comment", true},
      {"", true},
      {"block return all", true},
      {"pass out quick proto udp from any to any user nobody", false},
      {"pass out quick all user root", false},
      {"pass quick inet6 proto icmp6 all icmp-type 133", false},
      {"pass quick inet6 proto icmp6 from { fe80::/10 :: to any", false},
      {"pass quick inet6 proto icmp6 from {fe80::/10} to any", false},
      {"pass quick inet6 proto icmp6 from fe80::/129 to any", false},
      {"pass quick on lo0 all flags S/SA", false},
      {"pass quick on lo0", false},
      {"pass quick on utun3 all keep state", false},
      {"pass out quick proto udp from any to 192.0.2.10 port 70000", false},
      {"pass out quick proto udp from any to vpn.example.com port 63685", false},
      {"pass out quick proto icmp from any to any port 53", false},
      {"pass quick inet proto icmp6 all", false},
      {"pass out quick inet6 proto udp from any to 192.0.2.10 port 63685", false},
      {"pass out quick proto udp to 192.0.2.10 port 63685", false},
      {"set skip on lo0", false},
      {"anchor com.apple/*", false},
      {"table <vpn> { 192.0.2.10 }", false},
  };
  for (const auto& c : cases) {
    writeText(kRulesFile, "block drop all\n" + c.line + "\n");
    expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), c.accepted ? "" : kRefusal,
                c.accepted ? 0 : 1, c.line);
  }
  writeText(kRulesFile, killSwitchRules());
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "kill-switch ruleset");
  const LanAccess lan{"10.66.66.0/24", "fd42:42:42::/64"};
  writeText(kRulesFile, killSwitchRuleset("utun3", "192.0.2.10", 63685, lan));
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "with the LAN");
  writeText(kRulesFile, lockdownRuleset("192.0.2.10", 63685, lan));
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "lockdown's ruleset");
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
  expectReply(tool("/sbin/pfctl", {"-f", "/tmp/no-such.conf"}),
              "pfctl: /tmp/no-such.conf: No such file or directory\n", 1, "missing file");
}

// Where a pass goes: it marks the connection with the state generation,
// unless the packet is an ICMP error or reset about another connection.
std::string keepStateChain(const std::string& mark) {
  return "\tchain keep_state {\n\t\tct state related accept\n\t\tct mark set " + mark +
         " accept\n\t}\n";
}

int stateMark() {
  std::string text;
  if (!standin::readFile(standin::kPfStateDir + "/state-mark", text)) return 1;
  return std::stoi(text);
}

// The stand-in's nftables table exists exactly while pf would filter.
bool filtering() {
  return tool(standin::kNftPath, {"list", "table", "inet", "quillmere_pf"}).status == 0;
}

std::string enable() {
  auto result = tool("/sbin/pfctl", {"-E"});
  std::smatch token;
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(result.output, token, std::regex("pf enabled\nToken : ([0-9]+)\n")))
      << result.output;
  return token.size() == 2 ? token[1].str() : "";
}

TEST(StandinPfctl, RulesFilterOnlyWhileAReferenceIsHeld) {
  effect();
  writeText(kRulesFile, killSwitchRules());
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "load");
  EXPECT_FALSE(filtering()) << "loaded without a reference";

  const std::string first = enable();
  EXPECT_TRUE(filtering());
  const std::string second = enable();
  EXPECT_NE(first, second);
  expectReply(tool("/sbin/pfctl", {"-X", first}), "", 0, "first released");
  EXPECT_TRUE(filtering()) << "one reference still held";
  expectReply(tool("/sbin/pfctl", {"-X", first}), "pfctl: DIOCSTOPREF: Invalid argument\n", 1,
              "released twice");
  expectReply(tool("/sbin/pfctl", {"-X", second}), "pf disabled\n", 0, "last released");
  EXPECT_FALSE(filtering());

  const std::string third = enable();
  EXPECT_TRUE(filtering()) << "rules stay loaded across references";
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
  EXPECT_FALSE(filtering()) << "the system ruleset has no filter rules";
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "reload");
  EXPECT_TRUE(filtering());
  writeText(kRulesFile, "block drop all\npass quick on\n");
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), kRefusal, 1, "refused load");
  EXPECT_TRUE(filtering()) << "a refused ruleset leaves the loaded one";
  expectReply(tool("/sbin/pfctl", {"-X", third}), "pf disabled\n", 0, "released");
  EXPECT_FALSE(filtering());
}

TEST(StandinPfctl, TranslatesToOneTableWithPfsMatchOrder) {
  effect();
  // pf: the first matching quick rule decides, else the last matching rule;
  // nftables takes the first match, so the quick rules come first.
  writeText(kRulesFile,
            "pass all\n"
            "block drop all\n"
            "pass in quick on lo0 all\n"
            "pass out quick proto udp from any to 192.0.2.10 port 63685\n"
            "pass quick inet6 proto icmp6 all\n");
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "load");
  // A pass keeps state by marking the connection; TCP makes state only from
  // a connection's first segment unless the rule says "flags any".
  const std::string mark = std::to_string(stateMark());
  const std::string keep = "goto keep_state\n";
  EXPECT_EQ(fileText(standin::kPfStateDir + "/ruleset.nft"),
            "table inet quillmere_pf {\n" + keepStateChain(mark) +
                "\tchain input {\n"
                "\t\ttype filter hook input priority filter; policy accept;\n"
                "\t\tct mark " +
                mark +
                " accept\n"
                "\t\tiifname \"lo\" meta l4proto != tcp " +
                keep + "\t\tiifname \"lo\" meta l4proto tcp tcp flags & (syn | ack) == syn " +
                keep + "\t\tmeta nfproto ipv6 meta l4proto ipv6-icmp " + keep +
                "\t\tdrop\n"
                "\t\tmeta l4proto != tcp " +
                keep + "\t\tmeta l4proto tcp tcp flags & (syn | ack) == syn " + keep +
                "\t}\n"
                "\tchain output {\n"
                "\t\ttype filter hook output priority filter; policy accept;\n"
                "\t\tct mark " +
                mark +
                " accept\n"
                "\t\tmeta nfproto ipv4 meta l4proto udp ip daddr 192.0.2.10 udp dport 63685 " +
                keep + "\t\tmeta nfproto ipv6 meta l4proto ipv6-icmp " + keep +
                "\t\tdrop\n"
                "\t\tmeta l4proto != tcp " +
                keep + "\t\tmeta l4proto tcp tcp flags & (syn | ack) == syn " + keep +
                "\t}\n"
                "}\n");
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
}

// What the kill switch's ruleset becomes: "block return" refuses what
// leaves, "user" is the socket's owner on the way out (on the way in, the
// ports that user's sockets are bound to), lists become one rule each.
TEST(StandinPfctl, TranslatesReturnUsersListsAndPrefixes) {
  effect();
  writeText(kRulesFile,
            "block return out all\n"
            "block drop in all\n"
            "pass out quick proto udp from any to 192.0.2.10 port 63685 user root\n"
            "pass in quick proto udp from 192.0.2.10 port 63685 to any user 4242\n"
            "pass quick inet6 proto icmp6 from { fe80::/10, :: } to ff02::/16 "
            "icmp6-type { 130, 143 }\n");
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "load");
  const std::string mark = std::to_string(stateMark());
  const std::string keep = "goto keep_state\n";
  const std::string icmp6 = "meta nfproto ipv6 meta l4proto ipv6-icmp ip6 saddr ";
  const std::string icmp6Rules = "\t\t" + icmp6 + "fe80::/10 ip6 daddr ff02::/16 icmpv6 type 130 " +
                                 keep + "\t\t" + icmp6 +
                                 "fe80::/10 ip6 daddr ff02::/16 icmpv6 type 143 " + keep + "\t\t" +
                                 icmp6 + ":: ip6 daddr ff02::/16 icmpv6 type 130 " + keep + "\t\t" +
                                 icmp6 + ":: ip6 daddr ff02::/16 icmpv6 type 143 " + keep;
  EXPECT_EQ(fileText(standin::kPfStateDir + "/ruleset.nft"),
            "table inet quillmere_pf {\n" + keepStateChain(mark) +
                "\tchain input {\n"
                "\t\ttype filter hook input priority filter; policy accept;\n"
                "\t\tct mark " +
                mark + " accept\n" + icmp6Rules +
                "\t\tdrop\n"
                "\t}\n"
                "\tchain output {\n"
                "\t\ttype filter hook output priority filter; policy accept;\n"
                "\t\tct mark " +
                mark +
                " accept\n"
                "\t\tmeta nfproto ipv4 meta l4proto udp ip daddr 192.0.2.10 udp dport 63685 "
                "meta skuid 0 " +
                keep + icmp6Rules +
                "\t\tmeta l4proto tcp reject with tcp reset\n"
                "\t\treject\n"
                "\t}\n"
                "}\n")
      << "no socket of user 4242 is bound, so its incoming rule matches nothing";
  expectReply(tool("/sbin/pfctl", {"-s", "rules"}),
              "block return out all\n"
              "block drop in all\n"
              "pass out quick inet proto udp from any to 192.0.2.10 port = 63685 user = 0 keep "
              "state\n"
              "pass in quick inet proto udp from 192.0.2.10 port = 63685 to any user = 4242 keep "
              "state\n"
              "pass quick inet6 proto icmp6 from fe80::/10 to ff02::/16 icmp6-type 130 keep state\n"
              "pass quick inet6 proto icmp6 from fe80::/10 to ff02::/16 icmp6-type 143 keep state\n"
              "pass quick inet6 proto icmp6 from :: to ff02::/16 icmp6-type 130 keep state\n"
              "pass quick inet6 proto icmp6 from :: to ff02::/16 icmp6-type 143 keep state\n",
              0, "shown rules");
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
  expectReply(tool("/sbin/pfctl", {"-s", "rules"}), "anchor \"com.apple/*\" all\n", 0,
              "system rules shown");
}

// The stand-in's table: the chain that keeps a pass's state, then each
// hook chain's head and its rule for the states of generation `mark`, then
// the translated rules given.
std::string nftTableText(const std::string& mark, const std::string& input,
                         const std::string& output) {
  auto chain = [&mark](const std::string& name, const std::string& rules) {
    return "\tchain " + name + " {\n\t\ttype filter hook " + name +
           " priority filter; policy accept;\n\t\tct mark " + mark + " accept\n" + rules + "\t}\n";
  };
  // A pass goes to keep_state, which marks a flow only from a packet of its
  // own: an ICMP error about it is related, and passes without a mark.
  const std::string keepState =
      "\tchain keep_state {\n\t\tct state related accept\n\t\tct mark set " + mark +
      " accept\n\t}\n";
  return "table inet quillmere_pf {\n" + keepState + chain("input", input) +
         chain("output", output) + "}\n";
}

// The LAN's quick blocks come before its passes in nftables as in pf, and
// a pass without a protocol keeps TCP's state only from a first segment.
TEST(StandinPfctl, TranslatesQuickBlocksBeforeTheLansPasses) {
  effect();
  writeText(kRulesFile,
            "block return out all\n"
            "block return out quick inet from any to 10.66.66.0/24\n"
            "block drop in quick inet6 from fd42:42:42::/64 to any\n"
            "pass out quick inet from any to 10.0.0.0/8\n"
            "pass in quick inet6 from fc00::/7 to any\n");
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "load");
  const std::string mark = std::to_string(stateMark());
  const std::string keep = "goto keep_state\n";
  const std::string notTcp = "meta l4proto != tcp " + keep;
  const std::string syn = "meta l4proto tcp tcp flags & (syn | ack) == syn " + keep;
  const std::string fromUla = "\t\tmeta nfproto ipv6 ip6 saddr fc00::/7 ";
  const std::string toTunnel = "\t\tmeta nfproto ipv4 ip daddr 10.66.66.0/24 ";
  const std::string toPrivate = "\t\tmeta nfproto ipv4 ip daddr 10.0.0.0/8 ";
  EXPECT_EQ(fileText(standin::kPfStateDir + "/ruleset.nft"),
            nftTableText(mark,
                         "\t\tmeta nfproto ipv6 ip6 saddr fd42:42:42::/64 drop\n" + fromUla +
                             notTcp + fromUla + syn,
                         toTunnel + "meta l4proto tcp reject with tcp reset\n" + toTunnel +
                             "reject\n" + toPrivate + notTcp + toPrivate + syn +
                             "\t\tmeta l4proto tcp reject with tcp reset\n\t\treject\n"));
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
}

// pfctl -s info tells whether pf is enabled; -F states starts a new
// generation of states, so no connection marked before passes on its mark.
TEST(StandinPfctl, InfoFollowsTheReferencesAndAFlushForgetsEveryState) {
  effect();
  auto status = [] {
    auto info = tool("/sbin/pfctl", {"-s", "info"});
    EXPECT_EQ(info.status, 0);
    std::smatch line;
    std::regex_search(info.output, line, std::regex("Status: [A-Za-z]+"));
    return line.str();
  };
  EXPECT_EQ(status(), "Status: Disabled");
  const std::string token = enable();
  EXPECT_EQ(status(), "Status: Enabled");
  writeText(kRulesFile, killSwitchRules());
  expectReply(tool("/sbin/pfctl", {"-f", kRulesFile}), "", 0, "load");
  const int before = stateMark();
  expectReply(tool("/sbin/pfctl", {"-F", "states"}), "states cleared\n", 0, "flush");
  EXPECT_EQ(stateMark(), before + 1);
  // nft lists a mark in hexadecimal.
  auto stateRule = [](int mark) {
    char text[40];
    std::snprintf(text, sizeof text, "ct mark 0x%08x accept", static_cast<unsigned>(mark));
    return std::string(text);
  };
  auto table = tool(standin::kNftPath, {"list", "chain", "inet", "quillmere_pf", "output"});
  EXPECT_NE(table.output.find(stateRule(before + 1)), std::string::npos) << table.output;
  EXPECT_EQ(table.output.find(stateRule(before)), std::string::npos);
  expectReply(tool("/sbin/pfctl", {"-X", token}), "pf disabled\n", 0, "released");
  EXPECT_EQ(status(), "Status: Disabled");
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
}

// One run takes its steps in pfctl's order, whatever the order of its
// arguments: flush, load, enable. A ruleset that pf refuses does not stop
// the run, so pf is enabled all the same, with the rules it had, and the
// run exits 1; a file that cannot be opened ends the run before anything.
TEST(StandinPfctl, OneRunFlushesLoadsThenEnablesAndGoesPastARefusedLoad) {
  effect();
  // The token at the end of a run's output, after `before`.
  auto tokenAfter = [](const RunResult& run, const std::string& before) {
    std::smatch token;
    const std::string rest = run.output.substr(std::min(before.size(), run.output.size()));
    EXPECT_EQ(run.output.substr(0, before.size()), before);
    EXPECT_TRUE(std::regex_match(rest, token, std::regex("pf enabled\nToken : ([0-9]+)\n")))
        << run.output;
    return token.size() == 2 ? token[1].str() : "";
  };
  writeText(kRulesFile, killSwitchRules());
  const int before = stateMark();
  auto run = tool("/sbin/pfctl", {"-E", "-f", kRulesFile, "-F", "states"});
  EXPECT_EQ(run.status, 0);
  const std::string first = tokenAfter(run, "states cleared\n");
  EXPECT_EQ(stateMark(), before + 1);
  EXPECT_TRUE(filtering());
  const std::string shown = tool("/sbin/pfctl", {"-s", "rules"}).output;

  writeText(kRulesFile, "block drop all\npass quick on\n");
  run = tool("/sbin/pfctl", {"-f", kRulesFile, "-E"});
  EXPECT_EQ(run.status, 1);
  const std::string second = tokenAfter(run, kRefusal);
  EXPECT_EQ(tool("/sbin/pfctl", {"-s", "rules"}).output, shown) << "the loaded rules stay";
  expectReply(tool("/sbin/pfctl", {"-X", first}), "", 0, "one of two references released");
  expectReply(tool("/sbin/pfctl", {"-X", second}), "pf disabled\n", 0, "the refused run's");

  expectReply(tool("/sbin/pfctl", {"-E", "-f", "/tmp/no-such.conf"}),
              "pfctl: /tmp/no-such.conf: No such file or directory\n", 1, "missing file");
  EXPECT_FALSE(filtering()) << "not enabled";
  expectReply(tool("/sbin/pfctl", {"-f", "/etc/pf.conf"}), "", 0, "system ruleset");
}

TEST(StandinLaunchctl, BootoutFindsOnlyListedJobs) {
  effect();
  seedLaunchctlJobs({"com.example.other", "com.quillmere.helper"});
  expectReply(tool("/bin/launchctl", {"bootout", "system/com.quillmere.helper"}), "", 0, "loaded");
  EXPECT_EQ(launchctlJobs(), std::vector<std::string>{"com.example.other"});
  expectReply(tool("/bin/launchctl", {"bootout", "system/com.quillmere.helper"}),
              "Boot-out failed: 3: No such process\n", 3, "not loaded");
  EXPECT_EQ(launchctlJobs(), std::vector<std::string>{"com.example.other"});
}

}  // namespace
}  // namespace quillmere
