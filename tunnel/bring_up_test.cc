// Bring-up failure paths against the recording stand-ins: what each phase
// leaves, which tools ran, and the error the client sees. The start phase
// runs the real tunnel program, or a signed script standing in for one that
// misbehaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "tests/support/recording.h"
#include "tests/support/request_values.h"
#include "tests/support/standins.h"
#include "tests/support/test_bundle.h"
#include "tests/support/tunnel_calls.h"
#include "tests/support/uapi_server.h"
#include "tests/support/watching.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kGatewayQuery = {kRoute, "-n", "get", "default"};
const json kGateway = standinRule(kRoute, {"-n", "get", "default"},
                                  "   route to: default\n    gateway: 198.51.100.1\n");

class BringUp : public FreshBundle {
 protected:
  void SetUp() override {
    FreshBundle::SetUp();
    record(json::array({kGateway}));
  }
  void TearDown() override {
    FreshBundle::TearDown();
    tunnelDown(settings);
    EXPECT_TRUE(eventually([] { return livePidsMatching(kTunnelPattern).empty(); }));
  }

  // Puts a signed shell script in the bundle in place of the tunnel program.
  static void bundleScript(const std::string& body) {
    writeAll(kBundleTunnel, "#!/bin/sh\n" + body + "\nexit 0\n");
    chmod(kBundleTunnel.c_str(), 0755);
    signWithMakerKey(kBundleTunnel);
  }
};

// The request is read whole before the bring-up starts: a value that breaks
// its rule is refused with no tool run and nothing written, whichever it is.
TEST_F(BringUp, EveryInvalidValueIsRefusedBeforeAnyToolRuns) {
  struct Case {
    std::string key, address, dns, error;
  };
  const Case cases[] = {
      {"not a key", "10.66.66.300/32", "default", "Invalid request: private key"},
      {kValidKey + "\n\n", kValidAddress, "default", "Invalid request: private key"},
      {"\n" + kValidKey, kValidAddress, "default", "Invalid request: private key"},
      {kValidKey, "10.66.66.4/32,fd42:42:42::5/128", "nope", "Invalid request: address"},
      {kValidKey + "\n", kValidAddress + "\n\n", "default", "Invalid request: address"},
      {kValidKey, "10.66.66.4/32,fd42:42:42::4/128,10.66.66.5/32", "default",
       "Invalid request: address"},
      {kValidKey, kValidAddress, "Default", "Invalid request: dns filter"},
      {kValidKey, kValidAddress, "", "Invalid request: dns filter"},
      {kValidKey, kValidAddress, "default\n", "Invalid request: dns filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.address + " " + c.dns);
    EXPECT_EQ(errorOf([&] {
                tunnelUp(settings, parseUpRequest(settings, c.key, c.address, c.dns, true));
              }),
              c.error);
    EXPECT_EQ(standinCalls(), Calls{});
    EXPECT_FALSE(fs::exists(settings.stateDir));
  }
}

TEST_F(BringUp, NoGatewayEndsTheChecksBeforeAnyTeardown) {
  record(json::array({standinRule(kRoute, {"-n", "get", "default"},
                                  "route: writing to routing socket: not in table\n", 1)}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }),
            "route failed: route: writing to routing socket: not in table");
  EXPECT_EQ(standinCalls(), Calls{kGatewayQuery});
}

TEST_F(BringUp, StartFailuresEndWithoutCleanUp) {
  struct Case {
    std::string name, script, error;
    std::optional<std::string> interfaceFile;  // what it holds afterwards
    bool foreignSocket = false;                // another program listens on utun7's socket
  };
  const Case cases[] = {
      {"launcher fails", "echo 'no free utun interface'; exit 1",
       "wireguard-go failed: no free utun interface", std::nullopt},
      {"four digits", "printf 'utun1234' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process reported an unexpected interface name.", std::nullopt},
      {"another kind of name", "printf 'tun0\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process reported an unexpected interface name.", std::nullopt},
      // Each of these two waits out its 5 seconds.
      {"no name file", "true", "The tunnel process did not start.", std::nullopt},
      {"no control socket", "printf ' utun7\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process did not start.", "utun7"},
      // Its PID is recorded only when the socket's peer runs the copy.
      {"another program's control socket", "printf 'utun7\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process did not start.", "utun7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings.interfaceFile);
    bundleScript(c.script);
    record(json::array({kGateway}));
    std::optional<ScriptedUapiServer> foreign;
    if (c.foreignSocket) foreign.emplace("utun7");
    EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }), c.error);
    EXPECT_EQ(standinCalls(), (Calls{kGatewayQuery, kDisarm}));
    EXPECT_FALSE(fs::exists(settings.tunnelPidFile));
    if (c.interfaceFile) {
      EXPECT_EQ(readAll(settings.interfaceFile), *c.interfaceFile);
      struct stat info {};
      ASSERT_EQ(stat(settings.interfaceFile.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, 0u);
    } else {
      EXPECT_FALSE(fs::exists(settings.interfaceFile));
    }
  }
}

// The interface the real tunnel program took, from the first ifconfig call.
std::string interfaceOf(const Calls& calls) {
  for (const auto& call : calls) {
    if (call[0] == kIfconfig && call.size() > 1) return call[1];
  }
  return "";
}

TEST_F(BringUp, AConfigurationFailureTearsDownAndReportsTheStep) {
  record(json::array({kGateway,
                      {{"tool", kRoute},
                       {"match", "prefix"},
                       {"argv", {"-q", "-n", "add", "-inet", "-net", "0.0.0.0/1"}},
                       {"output", "route: writing to routing socket: File exists\n"},
                       {"status", 1}}}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }),
            "route failed: route: writing to routing socket: File exists");
  Calls calls = standinCalls();
  std::string name = interfaceOf(calls);
  ASSERT_TRUE(std::regex_match(name, std::regex("utun[0-9]{1,3}"))) << name;
  // The gateway first; then the packet filter is put back beside the
  // tunnel's configuration, in which the addresses, the MTU and the
  // server's host route come before "up", and the halves after it; then
  // the teardown, in three parts side by side.
  ASSERT_GE(calls.size(), 5u) << describe(calls);
  EXPECT_EQ(calls[0], kGatewayQuery);
  Calls configuration(calls.begin() + 1, calls.end() - 3);
  auto release = std::find(configuration.begin(), configuration.end(), kDisarm);
  ASSERT_NE(release, configuration.end()) << describe(calls);
  configuration.erase(release);
  auto half = [&name](const std::string& family, const std::string& net) {
    return Calls{{kRoute, "-q", "-n", "add", family, "-net", net, "-interface", name}};
  };
  EXPECT_TRUE(matchesStages(
      configuration,
      {Branches{Calls{{kIfconfig, name, "inet", "10.66.66.4", "10.66.66.4", "alias"}},
                Calls{{kIfconfig, name, "inet6", "fd42:42:42::4", "prefixlen", "128", "alias"}},
                Calls{{kIfconfig, name, "mtu", "1420"}},
                Calls{{kRoute, "-q", "-n", "add", "-inet", "-host", "192.0.2.1", "-gateway",
                       "198.51.100.1"}}},
       Branches{Calls{{kIfconfig, name, "up"}}},
       Branches{half("-inet", "0.0.0.0/1"), half("-inet", "128.0.0.0/1"), half("-inet6", "::/1"),
                half("-inet6", "8000::/1")}}))
      << describe(calls);
  EXPECT_TRUE(
      matchesStages(Calls(calls.end() - 3, calls.end()),
                    {Branches{Calls{kDisarm},
                              Calls{{kRoute, "-q", "-n", "delete", "-inet", "-host", "192.0.2.1"}},
                              Calls{{kIfconfig, name, "down"}}}}))
      << describe(calls);
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  EXPECT_FALSE(fs::exists(settings.tunnelPidFile));
  EXPECT_FALSE(fs::exists(settings.upCompleteFile));
  EXPECT_FALSE(fs::exists(settings.tunNameFile));
  EXPECT_FALSE(fs::exists(uapiSocketPath(name)));
  EXPECT_TRUE(eventually([] { return livePidsMatching(kTunnelPattern).empty(); }));
}

// A key of the settings that is not one ends the bring-up before the tunnel
// program is configured, and tears it down.
TEST_F(BringUp, ASettingsKeyThatIsNoKeyTearsDownBeforeTheTunnelIsConfigured) {
  Settings broken = settings;
  broken.presharedKey = std::string(42, 'A') + "B=";
  EXPECT_EQ(errorOf([&] { tunnelUp(broken, validUpRequest()); }), "A key was not valid base64.");
  Calls calls = standinCalls();
  std::string name = interfaceOf(calls);
  EXPECT_TRUE(matchesStages(
      calls, {Branches{Calls{kGatewayQuery}}, Branches{Calls{kDisarm}},
              Branches{Calls{kDisarm},
                       Calls{{kRoute, "-q", "-n", "delete", "-inet", "-host", "192.0.2.1"}},
                       Calls{{kIfconfig, name, "down"}}}}))
      << describe(calls);
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
}

// What validation lets through beyond the plain form, the one final line
// terminator and leading zeros, reaches the tunnel program and the tools in
// the one form they take.
TEST_F(BringUp, AcceptedSpellingsReachTheTunnelInOneForm) {
  struct Case {
    std::string key, address, ipv4, ipv6;
  };
  const Case cases[] = {
      {kValidKey + "\n", kValidAddress, "10.66.66.4", "fd42:42:42::4"},
      {kValidKey + "\r\n", "10.66.66.010/32,fd42:42:42::0a/128\n", "10.66.66.10", "fd42:42:42::a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.address);
    record(json::array({kGateway}));
    EXPECT_EQ(errorOf([&] {
                tunnelUp(settings, parseUpRequest(settings, c.key, c.address, "default", false));
              }),
              "(no error)");
    const Calls calls = standinCalls();
    std::string name = interfaceOf(calls);
    for (const std::vector<std::string>& address :
         {std::vector<std::string>{kIfconfig, name, "inet", c.ipv4, c.ipv4, "alias"},
          std::vector<std::string>{kIfconfig, name, "inet6", c.ipv6, "prefixlen", "128",
                                   "alias"}}) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), address), calls.end()) << describe(calls);
    }
    // kValidKey holds the bytes 0 to 31; WireGuard clamps a private key, so
    // its last byte reads back as 0x5f.
    const std::string reply = uapiSend(name, "get=1\n\n");
    EXPECT_NE(reply.find("private_key=000102030405060708090a0b0c0d0e0f"
                         "101112131415161718191a1b1c1d1e5f\n"),
              std::string::npos)
        << reply;
    tunnelDown(settings);
  }
}

TEST_F(BringUp, SuccessRecordsTheInterfaceForStatusAndTeardown) {
  EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }), "(no error)");
  std::string name = interfaceOf(standinCalls());
  EXPECT_EQ(readAll(settings.interfaceFile), name);
  struct stat info {};
  ASSERT_EQ(stat(settings.interfaceFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_TRUE(fs::exists(uapiSocketPath(name)));
  // The program by its PID: its control socket's peer, recorded 0600.
  const std::vector<pid_t> programs = livePidsMatching(kTunnelPattern);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(readAll(settings.tunnelPidFile), std::to_string(programs[0]) + "\n");
  ASSERT_EQ(stat(settings.tunnelPidFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(settings.upCompleteFile));
}

// Only the pf calls, in order.
Calls pfctlCalls(const Calls& calls) {
  Calls pf;
  for (const auto& call : calls) {
    if (call[0] == "/sbin/pfctl") pf.push_back(call);
  }
  return pf;
}

const json kEnabled = standinRule(kPfctl, {"-E"}, "pf enabled\nToken : 99\n");
const json kInfoEnabled =
    standinRule(kPfctl, {"-s", "info"}, "Status: Enabled for 0 days 00:00:09   Debug: Urgent\n");
const json kRouteRefused = {{"tool", kRoute},
                            {"match", "prefix"},
                            {"argv", {"-q", "-n", "add", "-inet", "-net", "0.0.0.0/1"}},
                            {"output", "route: writing to routing socket: File exists\n"},
                            {"status", 1}};

UpRequest killSwitchRequest(bool killSwitch) {
  UpRequest request = validUpRequest();
  request.killSwitch = killSwitch;
  return request;
}

class KillSwitchBringUp : public BringUp {
 protected:
  // Armed by an earlier "up" on utun3, holding reference 42.
  void arm() {
    fs::create_directories(settings.stateDir);
    writeAll(settings.pfConfFile, killSwitchRuleset("utun3", settings.serverHost, 63685));
    writeAll(settings.pfTokenFile, "42\n");
  }
  const Calls checkAndLoad = {{kPfctl, "-n", "-f", settings.pfConfFile},
                              {kPfctl, "-f", settings.pfConfFile}};
  // An "up" that finds rules of ours in force (a tunnel's kill switch, or
  // lockdown's block) and arms the kill switch: the new tunnel's rules
  // replace them in one load that keeps reference 42.
  void expectRulesReplacedInOneLoad(bool killSwitch) {
    record(json::array({kGateway, kInfoEnabled, kEnabled}));
    EXPECT_EQ(errorOf([killSwitch] { tunnelUp(settings, killSwitchRequest(killSwitch)); }),
              "(no error)");
    Calls calls = standinCalls();
    EXPECT_EQ(pfctlCalls(calls), (Calls{checkAndLoad[0], checkAndLoad[1], {kPfctl, "-s", "info"}}));
    EXPECT_EQ(readAll(settings.pfConfFile),
              killSwitchRuleset(interfaceOf(calls), settings.serverHost, settings.serverPort));
    EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");
  }
};

// A reconnect never opens a gap: the teardown before it leaves the old
// rules, and the new tunnel's rules replace them in one load that keeps
// the reference.
TEST_F(KillSwitchBringUp, AReconnectKeepsTheKillSwitchArmedThroughout) {
  arm();
  expectRulesReplacedInOneLoad(true);
  EXPECT_TRUE(fs::exists(settings.killSwitchWantedFile));
}

// Fail closed: the user asked for protection and had it.
TEST_F(KillSwitchBringUp, AFailedReconnectLeavesTheKillSwitchArmed) {
  arm();
  record(json::array({kGateway, kRouteRefused, kInfoEnabled, kEnabled}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(true)); }),
            "route failed: route: writing to routing socket: File exists");
  EXPECT_EQ(pfctlCalls(standinCalls()), Calls{});
  EXPECT_EQ(readAll(settings.pfConfFile),
            killSwitchRuleset("utun3", settings.serverHost, settings.serverPort));
  EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");
  EXPECT_TRUE(fs::exists(settings.killSwitchWantedFile)) << "a restart keeps it too";
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
}

// From disarmed, a refused arming is a failed bring-up like any other: the
// error with pf's words, and the teardown releases what was done.
TEST_F(KillSwitchBringUp, ARefusedLoadFailsTheBringUpAndIsReleased) {
  record(json::array({kGateway, kEnabled,
                      standinRule(kPfctl, {"-f", settings.pfConfFile},
                                  "pfctl: DIOCADDRULE: Invalid argument\n", 1)}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(true)); }),
            "Kill switch rules were not loaded: pfctl: DIOCADDRULE: Invalid argument");
  EXPECT_EQ(pfctlCalls(standinCalls()),
            (Calls{kDisarm, checkAndLoad[0], checkAndLoad[1], kDisarm}));
  EXPECT_FALSE(fs::exists(settings.pfConfFile));
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
}

// An "up" without the kill switch releases a held one, and says so for a
// restart.
TEST_F(KillSwitchBringUp, AnUpWithoutTheKillSwitchReleasesIt) {
  arm();
  writeAll(settings.killSwitchWantedFile, "up with the kill switch\n");
  record(json::array({kGateway}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }), "(no error)");
  EXPECT_EQ(pfctlCalls(standinCalls()), (Calls{kDisarm, {kPfctl, "-X", "42"}}));
  EXPECT_FALSE(fs::exists(settings.pfConfFile));
  EXPECT_FALSE(fs::exists(settings.pfTokenFile));
  EXPECT_FALSE(fs::exists(settings.killSwitchWantedFile));
}

// The wish goes before the teardown: a crash while an earlier tunnel is
// being taken down (here its DNS restore, held) must not leave a restart
// keeping a kill switch that this "up" releases.
TEST_F(KillSwitchBringUp, AnUpWithoutTheKillSwitchForgetsTheWishBeforeTheTeardown) {
  arm();
  writeAll(settings.killSwitchWantedFile, "up with the kill switch\n");
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"]})");
  const std::string hold = "/tmp/bring-up-hold";
  writeAll(hold, "");
  record(json::array({kGateway, json{{"tool", "/usr/sbin/networksetup"},
                                     {"argv", {"-setdnsservers", "Wi-Fi", "192.168.1.1"}},
                                     {"output", ""},
                                     {"hold", hold}}}));
  const size_t heldBefore = heldCalls().size();
  std::string error;
  std::thread up(
      [&error] { error = errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }); });
  const bool held = waitForHeldCalls(heldBefore + 1).size() == heldBefore + 1;
  const bool wishedWhileHeld = fs::exists(settings.killSwitchWantedFile);
  const bool armedWhileHeld = fs::exists(settings.pfConfFile);
  fs::remove(hold + ".held");
  up.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(wishedWhileHeld);
  EXPECT_TRUE(armedWhileHeld) << "released only beside the start";
  EXPECT_EQ(error, "(no error)");
  EXPECT_FALSE(fs::exists(settings.pfConfFile));
}

// The release runs beside the start: when it fails, the tunnel that started
// meanwhile goes again, and the old switch stays armed for the next try,
// which a restart makes too.
TEST_F(KillSwitchBringUp, AnUpThatCannotReleaseTheKillSwitchFailsAndLeavesNoTunnel) {
  arm();
  writeAll(settings.killSwitchWantedFile, "up with the kill switch\n");
  record(json::array(
      {kGateway, standinRule(kPfctl, {"-f", "/etc/pf.conf"}, "pfctl: /etc/pf.conf: busy\n", 1)}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }),
            "The kill switch could not be released: pfctl: /etc/pf.conf: busy");
  Calls calls = standinCalls();
  EXPECT_EQ(pfctlCalls(calls), (Calls{kDisarm, kDisarm})) << "the teardown tried again";
  EXPECT_NE(interfaceOf(calls), "") << "the tunnel had started";
  EXPECT_EQ(readAll(settings.pfConfFile),
            killSwitchRuleset("utun3", settings.serverHost, settings.serverPort));
  EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");
  EXPECT_FALSE(fs::exists(settings.killSwitchWantedFile));
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  EXPECT_FALSE(fs::exists(settings.dnsStateFile));
  EXPECT_TRUE(eventually([] { return livePidsMatching(kTunnelPattern).empty(); }));
  record(json::array());  // pf lets the fixture's teardown release it
}

// Under lockdown every "up" arms the kill switch, replacing the block in
// one load that keeps the reference, and a failed one puts the block back.
TEST_F(KillSwitchBringUp, UnderLockdownAnUpArmsTheKillSwitchAndAFailedOneLeavesTheBlock) {
  fs::create_directories(settings.stateDir);
  recordLockdownWish(settings, LockdownWish{false});
  writeAll(settings.pfConfFile, lockdownRuleset(settings.serverHost, settings.serverPort));
  writeAll(settings.pfTokenFile, "42\n");
  expectRulesReplacedInOneLoad(false);

  record(json::array({kGateway, kRouteRefused, kInfoEnabled, kEnabled}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }),
            "route failed: route: writing to routing socket: File exists");
  EXPECT_EQ(
      pfctlCalls(standinCalls()),
      (Calls{checkAndLoad[0], checkAndLoad[1], {kPfctl, "-s", "info"}, {kPfctl, "-F", "states"}}));
  EXPECT_EQ(readAll(settings.pfConfFile),
            lockdownRuleset(settings.serverHost, settings.serverPort));
  EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  recordLockdownWish(settings, std::nullopt);  // the fixture's teardown releases it
  record(json::array());
}

}  // namespace
}  // namespace quillmere
