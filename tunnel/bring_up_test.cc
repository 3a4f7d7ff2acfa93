// Bring-up failure paths against the recording stand-ins: what each phase
// leaves, which tools ran, and the error the client sees. The start phase
// runs the real tunnel program, or a signed script standing in for one that
// misbehaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/request_values.h"
#include "tests/support/standins.h"
#include "tests/support/system_log.h"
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

const std::string kCopyPath = settings.tunnelProgram;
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

// The PID of `pid`'s parent, from /proc.
pid_t parentOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // After the command's closing parenthesis: the state, then the parent.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

UpRequest killSwitchRequest(bool killSwitch) {
  UpRequest request = validUpRequest();
  request.killSwitch = killSwitch;
  return request;
}

// From the spawn on, a failure ends the program the bring-up started,
// whatever it runs by now and whether or not it reported a name, and leaves
// no record of it.
TEST_F(BringUp, StartFailuresEndTheProgramAndLeaveNoRecord) {
  struct Case {
    std::string name, script, error;
    bool foreignSocket = false;  // another program listens on utun7's socket
  };
  const Case cases[] = {
      {"launcher fails", "echo 'no free utun interface'; exit 1",
       "The tunnel process did not start."},
      {"four digits", "printf 'utun1234' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process reported an unexpected interface name."},
      {"another kind of name", "printf 'tun0\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process reported an unexpected interface name."},
      // This one waits out its 5 seconds.
      {"no name file, still running", "exec /bin/sleep 1001", "The tunnel process did not start."},
      {"no control socket", "printf ' utun7\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process did not start."},
      // The interface is the helper's only while the program it started
      // serves its control socket.
      {"another program's control socket", "printf 'utun7\\n' > \"$WG_TUN_NAME_FILE\"",
       "The tunnel process did not start.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundleScript(c.script);
    record(json::array({kGateway}));
    std::optional<ScriptedUapiServer> foreign;
    if (c.foreignSocket) foreign.emplace("utun7");
    EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }), c.error);
    // The release beside the start, unless the start's failure stopped it
    // first, then the teardown's.
    const Calls calls = standinCalls();
    EXPECT_TRUE(calls == (Calls{kGatewayQuery, kDisarm, kDisarm}) ||
                calls == (Calls{kGatewayQuery, kDisarm}))
        << describe(calls);
    EXPECT_TRUE(livePidsMatching("sleep 1001").empty());
    for (const std::string& record : {settings.tunnelPidFile, settings.interfaceFile,
                                      settings.tunNameFile, settings.killSwitchWantedFile}) {
      EXPECT_FALSE(fs::exists(record)) << record;
    }
    if (foreign) {
      EXPECT_TRUE(fs::exists(uapiSocketPath("utun7")));
    }
  }
}

// The real program, held before its control socket appeared: the failed
// "up" ends it, and with it the interface it made.
TEST_F(BringUp, AProgramHeldBeforeItsSocketIsEndedByTheFailedUp) {
  std::filesystem::remove(standin::kHeldLogPath);
  record(json::array({kGateway,
                      {{"tool", settings.tunnelProgram},
                       {"argv", {"utun"}},
                       {"hold", "/tmp/tunnel-hold"},
                       {"at", "uapi-socket"}}}));
  writeAll("/tmp/tunnel-hold", "\n");
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(true)); }),
            "The tunnel process did not start.");
  const auto held = waitForHeldCalls(1);
  ASSERT_EQ(held.size(), 1u);
  // Ended and collected by the bring-up, whose child it was.
  EXPECT_EQ(kill(held[0].pid, 0), -1);
  EXPECT_FALSE(fs::exists("/sys/class/net/utun0"));
  for (const std::string& record : {settings.tunnelPidFile, settings.interfaceFile,
                                    settings.tunNameFile, settings.killSwitchWantedFile}) {
    EXPECT_FALSE(fs::exists(record)) << record;
  }
  fs::remove("/tmp/tunnel-hold.held");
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
  // tunnel's configuration, in which the addresses and the MTU come before
  // "up", the server's host route (pinned beside all of them) before the
  // halves, and the halves last; then the teardown, in three parts side by
  // side.
  ASSERT_GE(calls.size(), 5u) << describe(calls);
  EXPECT_EQ(calls[0], kGatewayQuery);
  Calls configuration(calls.begin() + 1, calls.end() - 3);
  auto release = std::find(configuration.begin(), configuration.end(), kDisarm);
  ASSERT_NE(release, configuration.end()) << describe(calls);
  configuration.erase(release);
  auto half = [&name](const std::string& family, const std::string& net) {
    return Calls{{kRoute, "-q", "-n", "add", family, "-net", net, "-interface", name}};
  };
  // The refused half stops the others before their runs; those that began
  // first run whole.
  for (const Calls& other :
       {half("-inet", "128.0.0.0/1"), half("-inet6", "::/1"), half("-inet6", "8000::/1")}) {
    std::erase(configuration, other[0]);
  }
  const std::vector<std::string> pin{kRoute,  "-q",        "-n",       "add",         "-inet",
                                     "-host", "192.0.2.1", "-gateway", "198.51.100.1"};
  auto pinned = std::find(configuration.begin(), configuration.end(), pin);
  ASSERT_NE(pinned, configuration.end()) << describe(calls);
  EXPECT_LT(pinned,
            std::find(configuration.begin(), configuration.end(), half("-inet", "0.0.0.0/1")[0]))
      << "the host route comes before the halves\n"
      << describe(calls);
  configuration.erase(pinned);
  EXPECT_TRUE(matchesStages(
      configuration,
      {Branches{Calls{{kIfconfig, name, "inet", "10.66.66.4", "10.66.66.4", "alias"}},
                Calls{{kIfconfig, name, "inet6", "fd42:42:42::4", "prefixlen", "128", "alias"}},
                Calls{{kIfconfig, name, "mtu", "1420"}}},
       Branches{Calls{{kIfconfig, name, "up"}}}, Branches{half("-inet", "0.0.0.0/1")}}))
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
  // The program by the PID its start returned, recorded 0600: the peer of
  // its control socket, started in the foreground (no child of its own
  // serves), in a session of its own so that what ends the helper's group
  // spares it, and reading and writing nothing of the helper's.
  const std::vector<pid_t> programs = livePidsMatching(kTunnelPattern);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(readAll(settings.tunnelPidFile), std::to_string(programs[0]) + "\n");
  EXPECT_EQ(uapiSocketPeer(name), std::optional<pid_t>(programs[0]));
  EXPECT_EQ(parentOf(programs[0]), getpid());
  EXPECT_NE(getsid(programs[0]), getsid(0));
  EXPECT_EQ(getsid(programs[0]), programs[0]);
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(
        fs::read_symlink("/proc/" + std::to_string(programs[0]) + "/fd/" + std::to_string(fd)),
        "/dev/null");
  }
  ASSERT_EQ(stat(settings.tunnelPidFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(settings.upCompleteFile));
}

// An update of the bundle while a tunnel is up: the copy is replaced only
// once the program that runs it has ended (afterwards the system no longer
// names the copy for it, and nothing would end it), and the new program
// serves the new tunnel.
TEST_F(BringUp, AnUpdatedProgramReplacesTheCopyOnlyOnceTheOldOneHasEnded) {
  ASSERT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }), "(no error)");
  const pid_t old = std::stoi(readAll(settings.tunnelPidFile));
  const std::string oldName = readAll(settings.interfaceFile);

  writeAll(kBundleTunnel, readAll(kShippedTunnel) + "update");
  signWithMakerKey(kBundleTunnel);
  record(json::array({kGateway}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, validUpRequest()); }), "(no error)");

  // Ended and collected: the old program was the bring-up's child.
  EXPECT_EQ(kill(old, 0), -1);
  EXPECT_EQ(readAll(settings.tunnelPidFile).rfind(std::to_string(old) + "\n", 0),
            std::string::npos);
  EXPECT_EQ(readAll(kCopyPath), readAll(kBundleTunnel));
  const std::vector<pid_t> programs = livePidsMatching(kTunnelPattern);
  ASSERT_EQ(programs.size(), 1u);
  const std::string name = readAll(settings.interfaceFile);
  EXPECT_EQ(name, oldName) << "the old interface went with its program";
  EXPECT_EQ(uapiSocketPeer(name), std::optional<pid_t>(programs[0]));
  EXPECT_NE(uapiSend(name, "get=1\n\n").find("public_key="), std::string::npos);
}

// Only the pf calls, in order.
Calls pfctlCalls(const Calls& calls) {
  Calls pf;
  for (const auto& call : calls) {
    if (call[0] == "/sbin/pfctl") pf.push_back(call);
  }
  return pf;
}

const json kEnabled =
    standinRule(kPfctl, {"-E", "-f", settings.pfConfFile}, "pf enabled\nToken : 99\n");
const json kRouteRefused = {{"tool", kRoute},
                            {"match", "prefix"},
                            {"argv", {"-q", "-n", "add", "-inet", "-net", "0.0.0.0/1"}},
                            {"output", "route: writing to routing socket: File exists\n"},
                            {"status", 1}};

class KillSwitchBringUp : public BringUp {
 protected:
  // Armed by an earlier "up" on utun3, holding reference 42.
  void arm() {
    fs::create_directories(settings.stateDir);
    writeAll(settings.pfConfFile, killSwitchRuleset("utun3", settings.serverHost, 63685));
    writeAll(settings.pfTokenFile, "42\n");
  }
  const Calls arming = {{kPfctl, "-E", "-f", settings.pfConfFile}, {kPfctl, "-F", "states"}};
  // An "up" that finds rules of ours in force (a tunnel's kill switch, or
  // lockdown's block) and arms the kill switch: the new tunnel's rules
  // replace them in one load with a new reference taken before the old one,
  // 42, goes, and the states are flushed.
  void expectRulesReplacedInOneLoad(bool killSwitch) {
    record(json::array({kGateway, kEnabled}));
    EXPECT_EQ(errorOf([killSwitch] { tunnelUp(settings, killSwitchRequest(killSwitch)); }),
              "(no error)");
    Calls calls = standinCalls();
    EXPECT_EQ(pfctlCalls(calls), (Calls{arming[0], {kPfctl, "-X", "42"}, arming[1]}));
    EXPECT_EQ(readAll(settings.pfConfFile),
              killSwitchRuleset(interfaceOf(calls), settings.serverHost, settings.serverPort));
    EXPECT_EQ(readAll(settings.pfTokenFile), "99");
  }
};

// A reconnect never opens a gap: the teardown before it leaves the old
// rules, and the new tunnel's rules replace them in one load with a new
// reference taken before the old one goes. Its states are flushed, as every
// arming's are: the rules in force until then may have been anyone's.
TEST_F(KillSwitchBringUp, AReconnectKeepsTheKillSwitchArmedThroughout) {
  arm();
  expectRulesReplacedInOneLoad(true);
  EXPECT_TRUE(fs::exists(settings.killSwitchWantedFile));
}

// Fail closed: the user asked for protection and had it.
TEST_F(KillSwitchBringUp, AFailedReconnectLeavesTheKillSwitchArmed) {
  arm();
  record(json::array({kGateway, kRouteRefused, kEnabled}));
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
  record(json::array({kGateway, standinRule(kPfctl, {"-E", "-f", settings.pfConfFile},
                                            "pfctl: DIOCADDRULE: Invalid argument\npf enabled\n"
                                            "Token : 99\n",
                                            1)}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(true)); }),
            "Kill switch rules were not loaded: pfctl: DIOCADDRULE: Invalid argument");
  EXPECT_EQ(pfctlCalls(standinCalls()), (Calls{kDisarm, arming[0], {kPfctl, "-X", "99"}, kDisarm}));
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
  // The failed release stops the start beside it, before or after the
  // program reported its interface: either way nothing of it may stay.
  for (const auto& call : calls) {
    EXPECT_FALSE(call[0] == kRoute && std::find(call.begin(), call.end(), "-net") != call.end())
        << "a half route followed the failed release: " << describe(calls);
  }
  EXPECT_EQ(readAll(settings.pfConfFile),
            killSwitchRuleset("utun3", settings.serverHost, settings.serverPort));
  EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");
  EXPECT_FALSE(fs::exists(settings.killSwitchWantedFile));
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  EXPECT_FALSE(fs::exists(settings.dnsStateFile));
  EXPECT_TRUE(eventually([] { return livePidsMatching(kTunnelPattern).empty(); }));
  record(json::array());  // pf lets the fixture's teardown release it
}

// Both branches of the start fail: the program ends without an interface
// once the release is held (a failure of the start before the release ran
// would stop it), and the release then fails too. The release's failure
// comes first in the branches' order and reaches the client; the start's
// is logged.
TEST_F(KillSwitchBringUp, WhenTheReleaseAndTheStartBothFailTheOtherFailureIsLogged) {
  arm();
  const std::string hold = "/tmp/release-hold";
  bundleScript("while [ ! -e " + hold + ".held ]; do sleep 0.01; done; " +
               "echo 'no free utun interface'; exit 1");
  writeAll(hold, "");
  record(json::array({kGateway, json{{"tool", kPfctl},
                                     {"argv", {"-f", "/etc/pf.conf"}},
                                     {"output", "pfctl: /etc/pf.conf: busy\n"},
                                     {"status", 1},
                                     {"hold", hold}}}));
  clearSystemLog();
  const size_t heldBefore = heldCalls().size();
  std::string error;
  std::thread up(
      [&error] { error = errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }); });
  const bool held = waitForHeldCalls(heldBefore + 1).size() == heldBefore + 1;
  // The start's failure, while the release is held: its program ended at
  // once, and the start sees that within a few milliseconds.
  EXPECT_TRUE(eventually(
      [] { return !fs::exists(settings.tunNameFile) && livePidsMatching(kCopyPath).empty(); }));
  usleep(300000);
  fs::remove(hold + ".held");
  up.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(error, "The kill switch could not be released: pfctl: /etc/pf.conf: busy");
  EXPECT_EQ(
      systemLogMessages(),
      (std::vector<std::string>{"[Quillmere] Also failed: The tunnel process did not start."}));
  record(json::array());  // pf lets the fixture's teardown release it
}

// Under lockdown every "up" arms the kill switch, replacing the block in
// one load, and a failed one puts the block back.
TEST_F(KillSwitchBringUp, UnderLockdownAnUpArmsTheKillSwitchAndAFailedOneLeavesTheBlock) {
  fs::create_directories(settings.stateDir);
  recordLockdownWish(settings, LockdownWish{false});
  writeAll(settings.pfConfFile, lockdownRuleset(settings.serverHost, settings.serverPort));
  writeAll(settings.pfTokenFile, "42\n");
  expectRulesReplacedInOneLoad(false);

  record(json::array({kGateway, kRouteRefused, kEnabled}));
  EXPECT_EQ(errorOf([] { tunnelUp(settings, killSwitchRequest(false)); }),
            "route failed: route: writing to routing socket: File exists");
  EXPECT_EQ(pfctlCalls(standinCalls()), arming);
  EXPECT_EQ(readAll(settings.pfConfFile),
            lockdownRuleset(settings.serverHost, settings.serverPort));
  EXPECT_EQ(readAll(settings.pfTokenFile), "99");
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  recordLockdownWish(settings, std::nullopt);  // the fixture's teardown releases it
  record(json::array());
}

}  // namespace
}  // namespace quillmere
