// The production helper's start: what an earlier run left is torn down before
// the control socket exists unless it is a finished tunnel of the helper's
// own copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/settings.h"
#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "platform/process_identity.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/standins.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tests/support/uapi_server.h"
#include "tests/support/watching.h"
#include "tests/support/wireguard_rig.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

using namespace quillmere::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kStaleLine =
    "[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.";
const std::string kStaleDnsLine =
    "[Quillmere] Found DNS override with no tunnel \u2014 restoring it.";

struct Startup {
  Calls calls;  // by the time the socket listens
  std::vector<std::string> log;
};

// Starts the helper and takes the call log at the first moment its socket
// is seen listening; the helper is stopped again afterwards.
Startup observeStartup() {
  pid_t helper = spawnHelper();
  Startup seen;
  bool listening = eventually([] { return socketListening(kControlSocketPath); }, 2000);
  seen.calls = standinCalls();
  seen.log = systemLogMessages();
  // Its tools too: a tool it started just now must not add to the next
  // case's call log.
  endProcessGroup(helper);
  EXPECT_TRUE(listening);
  return seen;
}

class HelperStartup : public FreshStateDirectory {
 protected:
  void SetUp() override {
    FreshStateDirectory::SetUp();
    fs::remove(kControlSocketPath);
    clearSystemLog();
  }
};

TEST_F(HelperStartup, ReleasesAStaleKillSwitchBeforeServing) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "777\n");
  record(json::array());
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls,
            (Calls{{"/sbin/pfctl", "-f", "/etc/pf.conf"}, {"/sbin/pfctl", "-X", "777"}}));
  EXPECT_EQ(seen.log, std::vector<std::string>{kStaleLine});
  EXPECT_FALSE(fs::exists(settings.pfConfFile));
  EXPECT_FALSE(fs::exists(settings.pfTokenFile));
}

// pf keeps blocking while the system's rules cannot be put back: the start
// says why and keeps the record for the next "down" or start.
TEST_F(HelperStartup, LogsAStaleKillSwitchWhoseReleaseFailsAndKeepsItsRecord) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "777\n");
  record(json::array({standinRule("/sbin/pfctl", {"-f", "/etc/pf.conf"}, "pfctl: busy\n", 1)}));
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls, (Calls{{"/sbin/pfctl", "-f", "/etc/pf.conf"}}));
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{
                kStaleLine, "[Quillmere] The kill switch could not be released: pfctl: busy"}));
  EXPECT_TRUE(fs::exists(settings.pfConfFile));
  EXPECT_EQ(readAll(settings.pfTokenFile), "777\n");
}

// The user's last word was an "up" with the kill switch (a crash during a
// reconnect, a reboot): the records stay, and status reports what pf says.
TEST_F(HelperStartup, KeepsAKillSwitchTheUserAskedForEvenWithNoTunnel) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "777\n");
  writeAll(settings.killSwitchWantedFile, "up with the kill switch\n");
  record(json::array());
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls, Calls{});
  EXPECT_EQ(seen.log, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(settings.pfConfFile));
  EXPECT_TRUE(fs::exists(settings.pfTokenFile));
}

// Lockdown after a reboot: pf has lost the rules and our reference, and
// the records of the tunnel before it are there. The start never releases
// it as a stale kill switch: it puts the block in force, with a new
// reference, before it serves. Its stop (SIGTERM, as launchd stops it)
// leaves the block, as "down" does.
TEST_F(HelperStartup, LockdownBlocksBeforeServingAndOutlivesTheStop) {
  writeAll(settings.pfConfFile, killSwitchRuleset("utun3", settings.serverHost, 63685));
  writeAll(settings.pfTokenFile, "777\n");
  writeAll(settings.lockdownFile, "lockdown\n");
  const json enable =
      standinRule("/sbin/pfctl", {"-E", "-f", settings.pfConfFile}, "pf enabled\nToken : 99\n");
  record(json::array({enable}));
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls, (Calls{{"/sbin/pfctl", "-E", "-f", settings.pfConfFile},
                               {"/sbin/pfctl", "-X", "777"},
                               {"/sbin/pfctl", "-F", "states"}}));
  EXPECT_EQ(seen.log, std::vector<std::string>{});
  EXPECT_EQ(readAll(settings.pfConfFile), lockdownRuleset(settings.serverHost, 63685));
  EXPECT_EQ(readAll(settings.pfTokenFile), "99");

  record(json::array(
      {enable, standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled for 0 days\n")}));
  pid_t helper = startHelper();
  clearStandinCalls();
  signalProcess(helper, SIGTERM);
  EXPECT_EQ(waitProcess(helper), 0);
  Calls calls = standinCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       std::vector<std::string>{"/sbin/pfctl", "-f", "/etc/pf.conf"}),
            0)
      << "never released";
  EXPECT_EQ(readAll(settings.pfConfFile), lockdownRuleset(settings.serverHost, 63685));
  EXPECT_EQ(readAll(settings.pfTokenFile), "99");
}

// A block that pf refuses at the start is logged; the helper serves, and
// status tells the truth.
TEST_F(HelperStartup, LogsALockdownBlockThatPfRefuses) {
  writeAll(settings.lockdownFile, "lockdown\n");
  record(json::array({standinRule("/sbin/pfctl", {"-E", "-f", settings.pfConfFile},
                                  "pfctl: DIOCADDRULE: Invalid argument\npf enabled\n"
                                  "Token : 99\n",
                                  1)}));
  Startup seen = observeStartup();
  EXPECT_EQ(seen.log, std::vector<std::string>{"[Quillmere] Lockdown could not block: Kill switch "
                                               "rules were not loaded: pfctl: DIOCADDRULE: "
                                               "Invalid argument"});
  EXPECT_TRUE(fs::exists(settings.lockdownFile));
}

// After a crash or a power loss the system still asks the tunnel's
// resolvers with no tunnel: the start puts the user's own back, as "down"
// does, keeping what it could not restore for a later teardown.
TEST_F(HelperStartup, RestoresDnsLeftOverriddenWithNoTunnel) {
  const std::string tool = "/usr/sbin/networksetup";
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"],"Ethernet":[]})");
  // Ethernet refuses, twice, and keeps the tunnel's resolvers.
  record(
      json::array({standinRule(tool, {"-setdnsservers", "Ethernet", "empty"}, "refused\n", 1),
                   standinRule(tool, {"-getdnsservers", "Ethernet"}, "10.66.66.53\n10.66.66.54\n"),
                   standinRule(tool, {"-getdnsservers", "Wi-Fi"}, "192.168.1.1\n")}));
  Startup seen = observeStartup();
  Calls dns;
  for (const auto& call : seen.calls) {
    if (call.front() == tool) dns.push_back(call);
  }
  const Calls refused = {{tool, "-setdnsservers", "Ethernet", "empty"},
                         {tool, "-getdnsservers", "Ethernet"}};
  EXPECT_EQ(dns, (Calls{refused[0],
                        refused[1],
                        refused[0],
                        refused[1],
                        {tool, "-setdnsservers", "Wi-Fi", "192.168.1.1"},
                        {tool, "-getdnsservers", "Wi-Fi"}}));
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{kStaleDnsLine,
                                      "[Quillmere] Could not set the DNS servers of Ethernet: "
                                      "refused"}));
  EXPECT_EQ(readAll(settings.dnsStateFile), R"({"Ethernet":[]})");
}

// A stop while the start is still putting things right neither kills the
// helper half-way through that step nor is lost: the step in progress (here
// the release of a stale kill switch, held at its first tool run) finishes,
// then the shutdown runs, and the control socket never opens.
TEST_F(HelperStartup, ASigtermDuringRecoveryRunsTheShutdownAfterTheStepInProgress) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    SetUp();
    const std::string hold = "/tmp/startup-hold";
    writeAll(hold, "");
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "777\n");
    record(json::array({json{{"tool", "/sbin/pfctl"},
                             {"argv", {"-f", "/etc/pf.conf"}},
                             {"output", ""},
                             {"hold", hold}}}));
    const size_t heldBefore = heldCalls().size();
    pid_t helper = spawnHelper();
    ASSERT_EQ(waitForHeldCalls(heldBefore + 1).size(), heldBefore + 1);
    signalProcess(helper, signal);
    // The held run may take its time: the helper still runs, undisturbed.
    usleep(200 * 1000);
    EXPECT_FALSE(endedStatus(helper).has_value());
    fs::remove(hold + ".held");
    std::optional<int> status = waitWithin10Seconds(helper);
    if (!status) endProcessGroup(helper);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const Calls calls = standinCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/sbin/pfctl", "-f", "/etc/pf.conf"}));
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), std::vector<std::string>{"/sbin/pfctl", "-X", "777"}),
        calls.end());
    EXPECT_EQ(
        systemLogMessages(),
        (std::vector<std::string>{kStaleLine, "[Quillmere] Stopping: tearing down tunnel first."}));
    EXPECT_FALSE(fs::exists(kControlSocketPath));
    EXPECT_FALSE(fs::exists(settings.pfTokenFile));
  }
}

TEST_F(HelperStartup, DoesNothingWithoutAnArmedKillSwitch) {
  record(json::array());
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls, Calls{});
  EXPECT_EQ(seen.log, std::vector<std::string>{});
}

// A tunnel is kept when a bring-up finished it and the helper's copy still
// runs it: the finished mark, the recorded interface with a tunnel address,
// and the recorded program (Debian's wireguard-go under the copy's path, as
// the Linux tunnel program runs it) answering its control socket. A
// handshake is not needed: a helper restarted during an outage keeps the
// protection exactly when it matters. Anything less is torn down.
TEST_F(HelperStartup, KeepsOnlyAFinishedTunnelOfItsOwnCopy) {
  enum class Answerer { copy, other, none };
  struct Case {
    std::string name;
    bool finished;
    Answerer answerer;
    bool kept;
    std::vector<Branches> calls;  // when released: stages of steps side by side
  };
  const std::vector<std::string> look{"/sbin/ifconfig", "utun4"};
  const std::vector<std::string> disarm{"/sbin/pfctl", "-f", "/etc/pf.conf"};
  const std::vector<std::string> release{"/sbin/pfctl", "-X", "777"};
  const Case cases[] = {
      {"finished, no handshake yet (server unreachable)", true, Answerer::copy, true, {}},
      {"finished, another program answers",
       true,
       Answerer::other,
       false,
       {Branches{Calls{look}}, Branches{Calls{disarm, release}}}},
      {"finished, tunnel program gone",
       true,
       Answerer::none,
       false,
       {Branches{Calls{look}}, Branches{Calls{disarm, release}}}},
      {"bring-up cut short",
       false,
       Answerer::copy,
       false,
       {Branches{Calls{disarm, release},
                 Calls{{"/sbin/route", "-q", "-n", "delete", "-inet", "-host", "192.0.2.1"}},
                 Calls{{"/sbin/ifconfig", "utun4", "down"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "777\n");
    writeAll(settings.interfaceFile, "utun4");
    if (c.finished) writeAll(settings.upCompleteFile, "");
    // pf still enforces the kill switch, as the route monitor may ask.
    record(json::array({standinRule("/sbin/ifconfig", {"utun4"},
                                    "utun4: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1420\n"
                                    "\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n"),
                        standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled\n"),
                        standinRule("/sbin/pfctl", {"-s", "rules"},
                                    "block return out all\nblock drop in all\npass out quick "
                                    "inet proto udp from any to 192.0.2.1 port = 63685 user = 0 "
                                    "keep state\n")}));
    std::optional<rig::WireguardProcess> program;
    std::optional<ScriptedUapiServer> other;
    if (c.answerer == Answerer::copy) {
      program.emplace("utun4", false, settings.binDir + "/wireguard-go");
      writeAll(settings.tunnelPidFile, std::to_string(program->pid()));
    }
    if (c.answerer == Answerer::other) {
      other.emplace("utun4");
      other->answerEach("last_handshake_time_sec=0\nerrno=0\n\n");
    }
    Startup seen = observeStartup();
    if (c.kept) {
      // The route monitor starts with a kept tunnel and may already be
      // looking at the network by the time the socket listens; the kill
      // switch must not have been touched.
      ASSERT_FALSE(seen.calls.empty());
      EXPECT_EQ(seen.calls.front(), look);
      for (const auto& call : seen.calls) {
        if (call.front() == "/sbin/pfctl") {
          EXPECT_EQ(call.at(1), "-s") << "pf is only asked";
        }
      }
      EXPECT_TRUE(program && platform::executablePath(program->pid()));
    } else {
      EXPECT_TRUE(matchesStages(seen.calls, c.calls)) << describe(seen.calls);
    }
    if (program && !c.kept) {
      EXPECT_FALSE(platform::executablePath(program->pid()));
    }
    EXPECT_EQ(seen.log, c.kept ? std::vector<std::string>{} : std::vector<std::string>{kStaleLine});
    for (const std::string& file : {settings.pfConfFile, settings.pfTokenFile,
                                    settings.interfaceFile, settings.upCompleteFile}) {
      EXPECT_EQ(fs::exists(file), c.kept) << file;
    }
  }
}

// A state directory that others can change: startup, "down" and the
// shutdown each say so and leave its records as they are, a planted DNS
// backup and kill switch token included.
TEST_F(HelperStartup, LeavesAStateDirectoryOthersCanChangeAlone) {
  fs::create_directories(settings.binDir);
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["6.6.6.6"],"Ethernet":["6.6.6.6"]})");
  writeAll(settings.pfConfFile, "pass all\n");
  writeAll(settings.pfTokenFile, "1234\n");
  writeAll(settings.interfaceFile, "utun0");
  ASSERT_EQ(chown(settings.stateDir.c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(settings.stateDir.c_str(), 0777), 0);
  const std::string refusal = "Refusing to run: " + settings.stateDir + " is not owned by root";
  record(json::array());

  pid_t helper = startHelper();
  EXPECT_EQ(controlRequest(R"({"action":"down"})"), R"({"ok":false,"error":")" + refusal + R"("})");
  signalProcess(helper, SIGTERM);
  std::optional<int> status = waitWithin10Seconds(helper);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_EQ(standinCalls(), Calls{});
  EXPECT_EQ(systemLogMessages(),
            (std::vector<std::string>{"[Quillmere] " + refusal,
                                      "[Quillmere] Stopping: tearing down tunnel first.",
                                      "[Quillmere] " + refusal}));
  for (const std::string& file :
       {settings.dnsStateFile, settings.pfConfFile, settings.pfTokenFile, settings.interfaceFile}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  ASSERT_EQ(chown(settings.stateDir.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(settings.stateDir.c_str(), 0755), 0);
}

// Someone replaced the kill switch's rules while no helper ran: the route
// monitor of the present tunnel sees it on its first look and arms again,
// as from disarmed, with its log line.
TEST_F(HelperStartup, TheRouteMonitorReArmsAKillSwitchWhoseRulesWereReplaced) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "777\n");
  writeAll(settings.interfaceFile, "utun4");
  writeAll(settings.upCompleteFile, "");
  record(json::array({standinRule("/sbin/ifconfig", {"utun4"},
                                  "utun4: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1420\n"
                                  "\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n"),
                      standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled\n"),
                      standinRule("/sbin/pfctl", {"-s", "rules"}, "anchor \"com.apple/*\" all\n"),
                      standinRule("/sbin/pfctl", {"-E", "-f", settings.pfConfFile},
                                  "pf enabled\nToken : 778\n")}));
  rig::WireguardProcess program("utun4", false, settings.binDir + "/wireguard-go");
  writeAll(settings.tunnelPidFile, std::to_string(program.pid()));
  pid_t helper = spawnHelper();
  const std::string line = "[Quillmere] Kill switch rules were replaced; re-armed.";
  EXPECT_TRUE(eventually([&] {
    auto messages = systemLogMessages();
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }));
  endProcessGroup(helper);
  Calls pf;
  for (const auto& call : standinCalls()) {
    if (call.front() == "/sbin/pfctl" && call.at(1) != "-s") pf.push_back(call);
  }
  EXPECT_EQ(pf, (Calls{{"/sbin/pfctl", "-E", "-f", settings.pfConfFile},
                       {"/sbin/pfctl", "-X", "777"},
                       {"/sbin/pfctl", "-F", "states"}}))
      << "a new reference before the earlier goes, so pf stays enabled";
  EXPECT_EQ(readAll(settings.pfConfFile),
            killSwitchRuleset("utun4", settings.serverHost, settings.serverPort));
}

}  // namespace
}  // namespace quillmere
