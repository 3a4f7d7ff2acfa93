// The production helper's start: a kill switch left armed is released before
// the control socket exists unless a tunnel is up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/settings.h"
#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/recording.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tests/support/uapi_server.h"
#include "tests/support/watching.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

using namespace quillmere::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kStaleLine =
    "[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.";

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

TEST_F(HelperStartup, DoesNothingWithoutAnArmedKillSwitch) {
  record(json::array());
  Startup seen = observeStartup();
  EXPECT_EQ(seen.calls, Calls{});
  EXPECT_EQ(seen.log, std::vector<std::string>{});
}

// A tunnel is present when its three signs are there: a recorded
// interface, a tunnel address on it, and a tunnel program that answers its
// control socket. A handshake is not needed: a helper restarted during an
// outage keeps the protection exactly when it matters.
TEST_F(HelperStartup, KeepsTheKillSwitchWhileATunnelIsPresent) {
  struct Case {
    std::string name;
    std::optional<std::string> uapiReply;  // none: nothing listens
    bool kept;
  };
  const Case cases[] = {
      {"fresh handshake",
       "last_handshake_time_sec=" + std::to_string(time(nullptr)) + "\nerrno=0\n\n", true},
      {"no handshake (server unreachable)", "last_handshake_time_sec=0\nerrno=0\n\n", true},
      {"handshake hours old", "last_handshake_time_sec=1700000000\nerrno=0\n\n", true},
      {"tunnel program gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "777\n");
    writeAll(settings.interfaceFile, "utun4");
    // pf still enforces the kill switch, as the route monitor may ask.
    record(json::array({standinRule("/sbin/ifconfig", {"utun4"},
                                    "utun4: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1420\n"
                                    "\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n"),
                        standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled\n"),
                        standinRule("/sbin/pfctl", {"-s", "rules"},
                                    "block return out all\nblock drop in all\npass out quick "
                                    "inet proto udp from any to 192.0.2.1 port = 63685 user = 0 "
                                    "keep state\n")}));
    std::optional<ScriptedUapiServer> tunnel;
    if (c.uapiReply) {
      tunnel.emplace("utun4");
      tunnel->answerEach(*c.uapiReply);
    }
    Startup seen = observeStartup();
    const Calls released{{"/sbin/ifconfig", "utun4"},
                         {"/sbin/pfctl", "-f", "/etc/pf.conf"},
                         {"/sbin/pfctl", "-X", "777"}};
    if (c.kept) {
      // The route monitor starts with a present tunnel and may already be
      // looking at the network by the time the socket listens; the kill
      // switch must not have been touched.
      ASSERT_FALSE(seen.calls.empty());
      EXPECT_EQ(seen.calls.front(), released.front());
      for (const auto& call : seen.calls) {
        if (call.front() == "/sbin/pfctl") {
          EXPECT_EQ(call.at(1), "-s") << "pf is only asked";
        }
      }
    } else {
      EXPECT_EQ(seen.calls, released);
    }
    EXPECT_EQ(seen.log, c.kept ? std::vector<std::string>{} : std::vector<std::string>{kStaleLine});
    if (tunnel) {
      EXPECT_GE(tunnel->connections(), 1);
    }
    EXPECT_EQ(fs::exists(settings.pfConfFile), c.kept);
    EXPECT_EQ(fs::exists(settings.pfTokenFile), c.kept);
  }
}

// Someone replaced the kill switch's rules while no helper ran: the route
// monitor of the present tunnel sees it on its first look and arms again,
// as from disarmed, with its log line.
TEST_F(HelperStartup, TheRouteMonitorReArmsAKillSwitchWhoseRulesWereReplaced) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "777\n");
  writeAll(settings.interfaceFile, "utun4");
  record(json::array({standinRule("/sbin/ifconfig", {"utun4"},
                                  "utun4: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1420\n"
                                  "\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n"),
                      standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled\n"),
                      standinRule("/sbin/pfctl", {"-s", "rules"}, "anchor \"com.apple/*\" all\n"),
                      standinRule("/sbin/pfctl", {"-E"}, "pf enabled\nToken : 778\n")}));
  ScriptedUapiServer tunnel("utun4");
  tunnel.answerEach("last_handshake_time_sec=0\nerrno=0\n\n");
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
  EXPECT_EQ(pf, (Calls{{"/sbin/pfctl", "-n", "-f", settings.pfConfFile},
                       {"/sbin/pfctl", "-f", settings.pfConfFile},
                       {"/sbin/pfctl", "-F", "states"}}))
      << "pf stayed enabled: the reference is kept";
  EXPECT_EQ(readAll(settings.pfConfFile),
            killSwitchRuleset("utun4", settings.serverHost, settings.serverPort));
}

}  // namespace
}  // namespace quillmere
