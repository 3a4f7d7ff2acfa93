// Status, teardown and the legacy cleanup against the recording stand-ins:
// which tools run, in which order, and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "killswitch/killswitch.h"
#include "tests/support/recording.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tests/support/tunnel_calls.h"
#include "tests/support/uapi_server.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kTunnelIfconfig =
    "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
    "\tinet 10.66.66.4 --> 10.66.66.4 netmask 0xffffffff\n";

class Lifecycle : public FreshStateDirectory {
 protected:
  void SetUp() override {
    FreshStateDirectory::SetUp();
    record(json::array());
  }
};

using ActiveInterface = Lifecycle;

TEST_F(ActiveInterface, AcceptsOnlyATrimmedUtunName) {
  struct Case {
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"utun3\n", "utun3"},         {"  utun12 \t", "utun12"},      {"\n utun123\r\n", "utun123"},
      {"utun1234", std::nullopt},   {"utun", std::nullopt},         {"UTUN3", std::nullopt},
      {"ut\nun3", std::nullopt},    {"utun3\nutun4", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents.value_or("(no file)"));
    fs::remove(settings.interfaceFile);
    if (c.contents) writeAll(settings.interfaceFile, *c.contents);
    EXPECT_EQ(activeInterface(settings), c.name);
  }
  EXPECT_EQ(standinCalls(), Calls{});
}

using TunnelStatus = Lifecycle;

TEST_F(TunnelStatus, NeedsTheRecordedNameThenTheTunnelAddressThenARecentHandshake) {
  struct Case {
    std::string name;
    bool interfaceFile;
    json ifconfigRule;                     // null: none
    std::optional<std::string> uapiReply;  // none: no control socket
    Calls calls;
    int uapiConnections;
    bool up;
  };
  const Calls ifconfigUtun5 = {{kIfconfig, "utun5"}};
  // The interface and the control socket are read side by side once a name
  // is recorded: the socket is asked even when the interface shows no
  // tunnel address, and its answer counts only with that address.
  const std::string handshake = "public_key=00\nlast_handshake_time_sec=";
  // Only a handshake within WireGuard's 180-second session counts.
  const int64_t now = std::time(nullptr);
  const Case cases[] = {
      {"no interface file", false, nullptr, "last_handshake_time_sec=9\nerrno=0\n\n", {}, 0, false},
      {"no tunnel address", true,
       standinRule(kIfconfig, {"utun5"},
                   "utun5: flags=8051<UP> mtu 1420\n\tinet 10.0.0.2 --> 10.0.0.2\n"),
       "last_handshake_time_sec=9\nerrno=0\n\n", ifconfigUtun5, 1, false},
      {"interface gone", true,
       standinRule(kIfconfig, {"utun5"}, "ifconfig: interface utun5 does not exist\n", 1),
       "last_handshake_time_sec=9\nerrno=0\n\n", ifconfigUtun5, 1, false},
      {"no control socket", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig), std::nullopt,
       ifconfigUtun5, 0, false},
      {"handshake 0", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig),
       handshake + "0\nerrno=0\n\n", ifconfigUtun5, 1, false},
      {"handshake long ago (server gone)", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig),
       handshake + "1700000000\nerrno=0\n\n", ifconfigUtun5, 1, false},
      {"handshake 181 s old", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig),
       handshake + std::to_string(now - 181) + "\nerrno=0\n\n", ifconfigUtun5, 1, false},
      {"handshake 170 s old", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig),
       handshake + std::to_string(now - 170) + "\nerrno=0\n\n", ifconfigUtun5, 1, true},
      {"handshake in the future", true, standinRule(kIfconfig, {"utun5"}, kTunnelIfconfig),
       handshake + std::to_string(now + 3600) + "\nerrno=0\n\n", ifconfigUtun5, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings.interfaceFile);
    if (c.interfaceFile) writeAll(settings.interfaceFile, "utun5");
    record(c.ifconfigRule.is_null() ? json::array() : json::array({c.ifconfigRule}));
    std::optional<ScriptedUapiServer> answerer;
    if (c.uapiReply) answerer.emplace("utun5").answerEach(*c.uapiReply);
    EXPECT_EQ(tunnelStatus(settings).connected, c.up);
    EXPECT_EQ(standinCalls(), c.calls);
    if (answerer) {
      EXPECT_EQ(answerer->connections(), c.uapiConnections);
    }
  }
}

// The kill switch counts only while its record is there and pf enforces it;
// pf is asked only then.
TEST_F(TunnelStatus, ReportsTheKillSwitchWhileItsRecordIsThereAndPfEnforcesIt) {
  const json pfInForce = json::array(
      {standinRule(kPfctl, {"-s", "info"}, "Status: Enabled for 0 days 00:00:01\n"),
       standinRule(kPfctl, {"-s", "rules"},
                   "block return out all\nblock drop in all\npass out quick inet proto udp "
                   "from any to 192.0.2.1 port = 63685 user = 0 keep state\n")});
  struct Case {
    bool record;
    json rules;
    bool reported;
  };
  const Case cases[] = {{false, pfInForce, false},
                        {true, pfInForce, true},
                        {true, json::array(), false}};  // after a reboot: pf has nothing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    record(c.rules);
    fs::remove(settings.pfConfFile);
    if (c.record) writeAll(settings.pfConfFile, "block drop all\n");
    auto status = tunnelStatus(settings);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.killSwitchArmed, c.reported);
    Calls calls = standinCalls();
    std::sort(calls.begin(), calls.end());
    const Calls asked = {{kPfctl, "-s", "info"}, {kPfctl, "-s", "rules"}};
    EXPECT_EQ(calls, c.record ? asked : Calls{});
  }
}

using TunnelDown = Lifecycle;

// The packet filter, DNS, the server's host route and the tunnel are put
// back side by side, each by its own steps in their order.
TEST_F(TunnelDown, RunsEveryStepInOrderAndLeavesNoTunnelFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> recorded;  // interface file contents
    bool armed;                           // pf.conf and a token present
    bool dnsBackup;
    json rules;
    Branches calls;  // the packet filter's, DNS's, the host route's, the tunnel's
  };
  const std::vector<std::string> removeHostRoute = {kRoute,  "-q",    "-n",       "delete",
                                                    "-inet", "-host", "192.0.2.1"};
  const Case cases[] = {
      {"nothing up", std::nullopt, false, false, json::array(), {{kDisarm}, {}, {}, {kPkill}}},
      {"not a utun name", "en0", false, false, json::array(), {{kDisarm}, {}, {}, {kPkill}}},
      {"interface already gone",
       "utun6",
       false,
       false,
       json::array({standinRule(kIfconfig, {"utun6", "down"},
                                "ifconfig: interface utun6 does not exist\n", 1),
                    standinRule(kPkill[0], {kPkill[1], kPkill[2]}, "", 1)}),
       {{kDisarm}, {}, {removeHostRoute}, {{kIfconfig, "utun6", "down"}, kPkill}}},
      {"everything up",
       "utun6\n",
       true,
       true,
       json::array(),
       {{kDisarm, {kPfctl, "-X", "4242"}},
        {{"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"}},
        {removeHostRoute},
        {{kIfconfig, "utun6", "down"}, kPkill}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.rules);
    writeAll(settings.tunNameFile, "utun6\n");
    if (c.recorded) writeAll(settings.interfaceFile, *c.recorded);
    fs::create_directories("/var/run/wireguard");
    writeAll("/var/run/wireguard/utun6.sock", "");
    if (c.armed) {
      writeAll(settings.pfConfFile, "block drop all\n");
      writeAll(settings.pfTokenFile, "4242\n");
    }
    if (c.dnsBackup) writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"]})");

    tunnelDown(settings);

    EXPECT_TRUE(matchesStages(standinCalls(), {c.calls})) << describe(standinCalls());
    EXPECT_FALSE(entryExists(settings.interfaceFile));
    EXPECT_FALSE(entryExists(settings.tunNameFile));
    EXPECT_FALSE(entryExists(settings.pfConfFile));
    EXPECT_FALSE(entryExists(settings.dnsStateFile));
    // The socket file goes only with a recorded interface.
    EXPECT_EQ(entryExists("/var/run/wireguard/utun6.sock"), !c.recorded || *c.recorded == "en0");
    fs::remove("/var/run/wireguard/utun6.sock");
  }
}

// pf cannot take the system's rules back: every other step still runs, the
// kill switch's record and reference stay for the next try, and the error
// comes last.
TEST_F(TunnelDown, AFailedReleaseRunsEveryOtherStepThenFails) {
  record(json::array({standinRule(kPfctl, {"-f", "/etc/pf.conf"},
                                  "pfctl: /etc/pf.conf: Permission denied\n", 1)}));
  writeAll(settings.interfaceFile, "utun6");
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "4242\n");
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"]})");
  EXPECT_EQ(errorOf([] { tunnelDown(settings); }),
            "The kill switch could not be released: pfctl: /etc/pf.conf: Permission denied");
  // The parts run side by side: what ran, in any order.
  Calls calls = standinCalls();
  Calls expected = {kDisarm,
                    {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"},
                    {"/sbin/route", "-q", "-n", "delete", "-inet", "-host", "192.0.2.1"},
                    {kIfconfig, "utun6", "down"},
                    kPkill};
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(entryExists(settings.pfConfFile));
  EXPECT_EQ(readAll(settings.pfTokenFile), "4242\n");
  EXPECT_FALSE(entryExists(settings.interfaceFile));
  EXPECT_FALSE(entryExists(settings.dnsStateFile));
}

using RemoveLegacyInstall = Lifecycle;

TEST_F(RemoveLegacyInstall, StopsTheOldJobAndRemovesBothFilesWhenEitherIsFound) {
  const std::string plist = "/Library/LaunchDaemons/com.quillmere.helper.plist";
  const std::string executable = "/Library/PrivilegedHelperTools/com.quillmere.helper";
  const std::vector<std::string> bootout = {"/bin/launchctl", "bootout",
                                            "system/com.quillmere.helper"};
  struct Case {
    std::string name;
    bool plist, executable, jobLoaded;
  };
  const Case cases[] = {
      {"only the property list", true, false, true},
      {"only the executable", false, true, true},
      {"both, job not loaded", true, true, false},
  };
  fs::create_directories(fs::path(plist).parent_path());
  fs::create_directories(fs::path(executable).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.jobLoaded ? json::array()
                       : json::array({standinRule(bootout[0], {bootout[1], bootout[2]},
                                                  "Boot-out failed: 3: No such process\n", 3)}));
    clearSystemLog();
    if (c.plist) writeAll(plist, "<plist/>");
    if (c.executable) writeAll(executable, "#!/bin/sh\n");
    writeAll(settings.interfaceFile, "utun2");

    removeLegacyInstall(settings);

    EXPECT_EQ(systemLogMessages(),
              std::vector<std::string>{"[Quillmere] Removing legacy helper installation."});
    EXPECT_TRUE(matchesStages(standinCalls(),
                              {{{bootout}},
                               {{kDisarm},
                                {{kRoute, "-q", "-n", "delete", "-inet", "-host", "192.0.2.1"}},
                                {{kIfconfig, "utun2", "down"}, kPkill}}}))
        << describe(standinCalls());
    EXPECT_FALSE(entryExists(plist));
    EXPECT_FALSE(entryExists(executable));
    EXPECT_FALSE(entryExists(settings.interfaceFile));

    // A later start finds nothing and does nothing.
    record(json::array());
    removeLegacyInstall(settings);
    EXPECT_EQ(standinCalls(), Calls{});
    EXPECT_EQ(systemLogMessages(),
              std::vector<std::string>{"[Quillmere] Removing legacy helper installation."});
  }
}

}  // namespace
}  // namespace quillmere
