// The control socket of the production helper, over the real socket in the
// sandbox: exact reply bytes, the read boundary, misbehaving clients, the
// socket's attributes, shutdown and the self-test switch.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "base/files.h"
#include "base/settings.h"
#include "killswitch/ruleset.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/recording.h"
#include "tests/support/system_log.h"
#include "tests/support/watching.h"

namespace quillmere {
namespace {

const std::string key = "qfA+Q07PcIAv9hAnO7tEiix011WiqFusIaiPTcF5xEs=";
const std::string address = "10.66.66.4/32,fd42:42:42::4/128";

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override { helper = startHelper(); }
  void TearDown() override {
    if (helper > 0) {
      testing::signalProcess(helper, SIGTERM);
      testing::waitProcess(helper);
    }
  }
  pid_t helper = -1;
};

TEST_F(Protocol, EveryReplyIsExactAndCompact) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", R"({"ok":false,"error":"Malformed request"})"},
      {"[1,2]", R"({"ok":false,"error":"Malformed request"})"},
      {R"("up")", R"({"ok":false,"error":"Malformed request"})"},
      {"42", R"({"ok":false,"error":"Malformed request"})"},
      {R"({"action":1})", R"({"ok":false,"error":"Malformed request"})"},
      {R"({"privateKey":"x"})", R"({"ok":false,"error":"Malformed request"})"},
      {R"({"action":"Up"})", R"({"ok":false,"error":"Unknown action"})"},
      {R"({"action":"restart"})", R"({"ok":false,"error":"Unknown action"})"},
      {R"({"action":"up","privateKey":")" + key + R"("})",
       R"({"ok":false,"error":"Invalid request: missing fields"})"},
      {R"({"action":"up","privateKey":")" + key + R"(","address":4})",
       R"({"ok":false,"error":"Invalid request: missing fields"})"},
      {R"({"action":"up","privateKey":"not-a-key","address":"nope"})",
       R"({"ok":false,"error":"Invalid request: private key"})"},
      {R"({"action":"up","privateKey":")" + key +
           R"(","address":"10.66.66.1/32,fd42:42:42::1/128"})",
       R"({"ok":false,"error":"Invalid request: address"})"},
      {R"({"action":"up","privateKey":")" + key + R"(","address":")" + address +
           R"(","dns":"Default"})",
       R"({"ok":false,"error":"Invalid request: dns filter"})"},
      {R"({"action":"status","extra":[1,{"x":null}]})",
       R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false,"lastError":null})"},
      {"{\"action\":\"status\"}\n \t",
       R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false,"lastError":null})"},
      {R"({"action":"down"})", R"({"ok":true,"state":"disconnected"})"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(controlRequest(request), reply) << request;
}

// Every value of an "up" request is read before anything changes: a
// request refused for any of them runs no tool and leaves the running
// tunnel as it is; a key that ends in one line terminator is that key.
TEST_F(Protocol, RefusesEveryInvalidValueBeforeAnyToolRuns) {
  const std::string stateDir = "/Library/Application Support/Quillmere";
  const std::string gatewayQuery = R"({"tool":"/sbin/route","argv":["-n","get","default"],)"
                                   R"("output":"    gateway: 198.51.100.1\n"})";
  setStandinRules(nlohmann::json::parse(R"({"mode":"recording","rules":[)" + gatewayQuery + "]}"));
  const auto up = [](const std::string& fields) {
    return controlRequest(R"({"action":"up",)" + fields + "}");
  };
  ASSERT_EQ(up(R"("privateKey":")" + key + R"(\n","address":")" + address + R"(\n")"),
            R"({"ok":true,"state":"connected"})");
  const std::string pid = readFile(stateDir + "/tunnel.pid").value_or("");
  ASSERT_FALSE(pid.empty());
  // The route monitor looks at the network once as it starts, first asking
  // ifconfig whether the tunnel is there (the recording stand-in says no,
  // and the monitor ends): before the calls below are counted.
  ASSERT_TRUE(testing::eventually([] {
    const testing::Calls calls = standinCalls();
    return std::find(calls.begin(), calls.end(),
                     std::vector<std::string>{"/sbin/ifconfig", "utun0"}) != calls.end();
  }));

  const std::pair<std::string, std::string> cases[] = {
      {R"("privateKey":")" + key + R"(\n\n","address":")" + address + "\"", "private key"},
      {R"("privateKey":")" + key + R"( ","address":")" + address + "\"", "private key"},
      {R"("privateKey":"\n)" + key + R"(","address":")" + address + "\"", "private key"},
      {R"("privateKey":")" + key.substr(0, 43) + R"(","address":")" + address + "\"",
       "private key"},
      {R"("privateKey":")" + key + R"(","address":")" + address + R"(\n\n")", "address"},
      {R"("privateKey":")" + key + R"(","address":"10.66.66.4/32,fd42:42:42::5/128")", "address"},
      {R"("privateKey":")" + key + R"(","address":")" + address + R"(","dns":"default\n")",
       "dns filter"},
      {R"("privateKey":")" + key + R"(\n","address":")" + address + R"(","dns":"")", "dns filter"},
  };
  for (const auto& [fields, field] : cases) {
    clearStandinCalls();
    EXPECT_EQ(up(fields), R"({"ok":false,"error":"Invalid request: )" + field + R"("})") << fields;
    EXPECT_EQ(standinCalls(), testing::Calls{}) << fields;
    EXPECT_EQ(readFile(stateDir + "/tunnel.pid").value_or(""), pid) << fields;
  }
  EXPECT_EQ(controlRequest(R"({"action":"down"})"), R"({"ok":true,"state":"disconnected"})");
  EXPECT_FALSE(entryExists(stateDir + "/tunnel.pid"));
}

// pf as the lockdown tests find it once enabled by the helper (reference
// 42): the block's rules in force, with the LAN's passes or without.
nlohmann::json lockdownInForce(const Settings& settings, bool lanPassed) {
  return {testing::standinRule("/sbin/pfctl", {"-E", "-f", settings.pfConfFile},
                               "pf enabled\nToken : 42\n"),
          testing::standinRule("/sbin/pfctl", {"-s", "info"}, "Status: Enabled for 0 days\n"),
          testing::standinRule(
              "/sbin/pfctl", {"-s", "rules"},
              "block return out all\nblock drop in all\npass out quick inet proto udp from any "
              "to " +
                  settings.serverHost + " port = 63685 user = 0 keep state\n" +
                  (lanPassed ? "pass out quick inet from any to 10.0.0.0/8 flags S/SA keep state\n"
                             : ""))};
}

// The lockdown action: its reply, its refusals, and status saying it. No
// tunnel here, so "on" puts the block in force and "off" releases it.
TEST_F(Protocol, LockdownAnswersItsStateAndStatusReportsIt) {
  const Settings settings = deploymentSettings();
  const std::pair<std::string, std::string> refused[] = {
      {R"({"action":"lockdown"})", R"({"ok":false,"error":"Invalid request: missing fields"})"},
      {R"({"action":"lockdown","enabled":1})",
       R"({"ok":false,"error":"Invalid request: missing fields"})"},
      {R"({"action":"lockdown","enabled":"false"})",
       R"({"ok":false,"error":"Invalid request: missing fields"})"},
  };
  testing::record(nlohmann::json::array());
  for (const auto& [request, reply] : refused) {
    EXPECT_EQ(controlRequest(request), reply) << request;
    EXPECT_EQ(standinCalls(), testing::Calls{}) << request;
    EXPECT_FALSE(entryExists(settings.lockdownFile)) << request;
  }
  testing::record(lockdownInForce(settings, true));
  // "allowLan" is read as "killSwitch" is: a string is not true.
  EXPECT_EQ(controlRequest(R"({"action":"lockdown","enabled":true,"allowLan":"true"})"),
            R"({"ok":true,"lockdown":true})");
  EXPECT_EQ(testing::readAll(settings.pfConfFile), lockdownRuleset(settings.serverHost, 63685));
  EXPECT_EQ(controlRequest(R"({"action":"lockdown","enabled":true,"allowLan":true})"),
            R"({"ok":true,"lockdown":true})");
  EXPECT_TRUE(rulesPassLan(testing::readAll(settings.pfConfFile)));
  EXPECT_EQ(
      controlRequest(R"({"action":"status"})"),
      R"({"ok":true,"state":"disconnected","killSwitch":true,"lockdown":true,"allowLan":true,"lastError":null})");
  clearStandinCalls();
  EXPECT_EQ(controlRequest(R"({"action":"lockdown","enabled":false})"),
            R"({"ok":true,"lockdown":false})");
  EXPECT_EQ(standinCalls(),
            (testing::Calls{{"/sbin/pfctl", "-f", "/etc/pf.conf"}, {"/sbin/pfctl", "-X", "42"}}));
  EXPECT_FALSE(entryExists(settings.lockdownFile));
  EXPECT_FALSE(entryExists(settings.pfConfFile));
}

// pf keeps the kill switch's rules while the system's cannot be loaded:
// "down", or lifting lockdown with no tunnel, says so, status still reports
// the switch (lockdown's wish is gone all the same), and the next "down"
// finishes the release.
TEST_F(Protocol, AFailedReleaseIsReportedAndStatusStillSaysArmed) {
  const Settings settings = deploymentSettings();
  const nlohmann::json inForce = lockdownInForce(settings, false);
  for (const std::string release :
       {R"({"action":"down"})", R"({"action":"lockdown","enabled":false})"}) {
    SCOPED_TRACE(release);
    testing::record(inForce);
    if (release == R"({"action":"down"})") {
      // Armed by an earlier "up", holding reference 42.
      std::filesystem::create_directories(settings.stateDir);
      testing::writeAll(settings.pfConfFile, "armed\n");
      testing::writeAll(settings.pfTokenFile, "42\n");
    } else {
      ASSERT_EQ(controlRequest(R"({"action":"lockdown","enabled":true})"),
                R"({"ok":true,"lockdown":true})");
    }
    nlohmann::json refusing = inForce;
    refusing.push_back(testing::standinRule("/sbin/pfctl", {"-f", "/etc/pf.conf"},
                                            "/etc/pf.conf:1: syntax error\n", 1));
    testing::record(refusing);
    EXPECT_EQ(controlRequest(release),
              R"({"ok":false,"error":"The kill switch could not be released: /etc/pf.conf:1: )"
              R"(syntax error"})");
    // The failure stays the last error after the retry: only an "up" that
    // succeeds clears it.
    const std::string refusal =
        "The kill switch could not be released: /etc/pf.conf:1: syntax error";
    nlohmann::json status = nlohmann::json::parse(controlRequest(R"({"action":"status"})"));
    EXPECT_EQ(status["killSwitch"], true);
    EXPECT_EQ(status["lockdown"], false);
    EXPECT_EQ(status["lastError"]["text"], refusal);
    testing::record(inForce);
    EXPECT_EQ(controlRequest(R"({"action":"down"})"), R"({"ok":true,"state":"disconnected"})");
    status = nlohmann::json::parse(controlRequest(R"({"action":"status"})"));
    EXPECT_EQ(status["killSwitch"], false);
    EXPECT_EQ(status["lastError"]["text"], refusal);
    const testing::Calls released = {{"/sbin/pfctl", "-f", "/etc/pf.conf"},
                                     {"/sbin/pfctl", "-X", "42"}};
    testing::Calls calls = standinCalls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const auto& call) { return call.front() != "/sbin/pfctl"; }),
                calls.end());
    EXPECT_EQ(calls, released);
  }
}

// Status tells the last failure of "up" in its own words, with its time,
// from a root-only file that a restart keeps, until an "up" succeeds.
TEST_F(Protocol, StatusTellsTheLastFailedUpAcrossARestartUntilAnUpSucceeds) {
  const Settings settings = deploymentSettings();
  const std::string up =
      R"({"action":"up","privateKey":")" + key + R"(","address":")" + address + R"("})";
  testing::record(nlohmann::json::array(
      {testing::standinRule("/sbin/route", {"-n", "get", "default"},
                            "route: writing to routing socket: not in table\n", 1)}));
  const std::string error = "route failed: route: writing to routing socket: not in table";
  ASSERT_EQ(controlRequest(up), R"({"ok":false,"error":")" + error + R"("})");

  const std::string told = controlRequest(R"({"action":"status"})");
  const nlohmann::ordered_json status = nlohmann::ordered_json::parse(told);
  EXPECT_EQ(status.size(), 6u) << told;
  EXPECT_EQ(status.begin().key(), "ok");
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status.back().size(), 2u) << told;
  EXPECT_EQ(status["lastError"]["text"], error);
  const std::string at = status["lastError"]["at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  struct stat record {};
  ASSERT_EQ(stat(settings.lastErrorFile.c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 07777, 0600u);

  testing::signalProcess(helper, SIGKILL);
  testing::waitProcess(helper);
  helper = startHelper();
  EXPECT_EQ(controlRequest(R"({"action":"status"})"), told);

  testing::record(nlohmann::json::array({testing::standinRule(
      "/sbin/route", {"-n", "get", "default"}, "    gateway: 198.51.100.1\n")}));
  ASSERT_EQ(controlRequest(up), R"({"ok":true,"state":"connected"})");
  EXPECT_EQ(nlohmann::json::parse(controlRequest(R"({"action":"status"})"))["lastError"], nullptr);
  EXPECT_FALSE(entryExists(settings.lastErrorFile));
  EXPECT_EQ(controlRequest(R"({"action":"down"})"), R"({"ok":true,"state":"disconnected"})");
}

TEST_F(Protocol, OneReadOfAtMost4096Bytes) {
  const std::string head = R"({"action":"status","pad":")";
  const std::string tail = R"("})";
  std::string exact = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(
      controlRequest(exact),
      R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false,"lastError":null})");
  std::string longer = head + std::string(4097 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(controlRequest(longer), R"({"ok":false,"error":"Malformed request"})");

  EXPECT_EQ(controlRequestInTwoWrites(R"({"action":)", R"("status"})"),
            R"({"ok":false,"error":"Malformed request"})");
}

TEST_F(Protocol, ClientsThatMisbehaveDoNotStopTheService) {
  controlConnectAndClose();
  controlSendAndClose(R"({"action":"status"})");
  controlSendAndClose(R"({"action":"down"})", false);
  EXPECT_EQ(controlRequest(R"({"action":"restart"})"), R"({"ok":false,"error":"Unknown action"})");
}

// A connected client that has sent nothing, as a descriptor.
int idleClient() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kControlSocketPath, sizeof address.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Whether the helper has closed its end of `fd`, within `milliseconds`.
bool closedByHelper(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  char byte;
  return poll(&entry, 1, milliseconds) == 1 && read(fd, &byte, 1) == 0;
}

// Idle clients are read side by side with the others: 64 of them still
// pending do not delay a real request, and past 128 pending the oldest is
// closed to make room.
TEST_F(Protocol, IdleClientsDoNotHoldTheOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(idleClient());
  EXPECT_EQ(controlRequest(R"({"action":"restart"})"), R"({"ok":false,"error":"Unknown action"})");
  for (int fd : idle) EXPECT_FALSE(closedByHelper(fd, 0)) << "answered while they wait";

  for (int i = 64; i < 129; ++i) idle.push_back(idleClient());
  EXPECT_TRUE(closedByHelper(idle[0], 2000)) << "the oldest gives way";
  EXPECT_FALSE(closedByHelper(idle[1], 0));
  EXPECT_FALSE(closedByHelper(idle[128], 0));
  for (int fd : idle) close(fd);
}

TEST_F(Protocol, SocketIsRootsAndTheAdminGroups) {
  struct stat info;
  ASSERT_EQ(lstat("/var/run/quillmere.sock", &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, getgrnam("admin")->gr_gid);
}

TEST(Startup, ReplacesAStaleSocketFile) {
  std::ofstream("/var/run/quillmere.sock") << "left by a crashed run";
  pid_t helper = startHelper();
  struct stat info;
  ASSERT_EQ(lstat("/var/run/quillmere.sock", &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(controlRequest(R"({"action":"Status"})"), R"({"ok":false,"error":"Unknown action"})");
  testing::signalProcess(helper, SIGTERM);
  testing::waitProcess(helper);
}

// launchd sends a daemon's standard error to /dev/null: why the helper could
// not serve must reach the system log as well.
TEST(Startup, AFailureToListenIsLoggedAndEndsTheHelper) {
  std::filesystem::remove_all("/var/run/quillmere.sock");
  std::filesystem::create_directories("/var/run/quillmere.sock/in-the-way");
  clearSystemLog();
  testing::ProcessRun run = runHelper({});
  std::filesystem::remove_all("/var/run/quillmere.sock");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
  const std::string message = "bind() failed: " + std::to_string(EADDRINUSE);
  EXPECT_EQ(run.errors, message + "\n");
  EXPECT_EQ(systemLogMessages(), std::vector<std::string>{"[Quillmere] " + message});
}

TEST(Shutdown, SigtermAndSigintTearDownAndExitZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    clearSystemLog();
    pid_t helper = startHelper();
    testing::signalProcess(helper, signal);
    int status = testing::waitProcess(helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal;
    EXPECT_FALSE(entryExists("/var/run/quillmere.sock")) << "signal " << signal;
    EXPECT_EQ(systemLogMessages(),
              std::vector<std::string>{"[Quillmere] Stopping: tearing down tunnel first."});
  }
}

TEST(SelfTest, RunsOnlyForTheExactSwitchAnywhere) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--selftest"}, {"serve", "--selftest", "more"}}) {
    testing::ProcessRun run = runHelper(arguments);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.output, "HELPER SELF-TEST PASSED\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(entryExists("/var/run/quillmere.sock"));
  }
  for (const char* lookAlike : {"--selftest=1", "-selftest"}) {
    pid_t helper = startHelper({lookAlike});
    EXPECT_EQ(controlRequest(R"({"action":"x"})"), R"({"ok":false,"error":"Unknown action"})");
    testing::signalProcess(helper, SIGTERM);
    testing::waitProcess(helper);
  }
}

}  // namespace
}  // namespace quillmere
