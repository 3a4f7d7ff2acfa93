// Status, teardown and the legacy cleanup against the recording stand-ins:
// which tools run, in which order, and what is left on disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "platform/process_identity.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/sanitizers.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tests/support/tunnel_calls.h"
#include "tests/support/uapi_server.h"
#include "tests/support/watching.h"
#include "tests/support/wireguard_rig.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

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
    EXPECT_EQ(status.killSwitchInForce, c.reported);
    Calls calls = standinCalls();
    std::sort(calls.begin(), calls.end());
    const Calls asked = {{kPfctl, "-s", "info"}, {kPfctl, "-s", "rules"}};
    EXPECT_EQ(calls, c.record ? asked : Calls{});
  }
}

using TunnelDown = Lifecycle;

const std::vector<std::string> kRemoveHostRoute = {kRoute,  "-q",    "-n",       "delete",
                                                   "-inet", "-host", "192.0.2.1"};
const std::string kCopy = settings.tunnelProgram;

// Whether `pid` still runs, a zombie counting as ended.
bool running(pid_t pid) { return platform::executablePath(pid).has_value(); }

// The records of a tunnel that is not (or no longer) the helper's: whatever
// they name, the interface is left alone and only the records go.
TEST_F(TunnelDown, WithoutAProgramOfItsOwnRemovesOnlyItsRecords) {
  struct Case {
    std::string name;
    std::optional<std::string> recorded;  // interface file contents
    bool armed;                           // pf.conf and a token present
    bool dnsBackup;
    Branches calls;  // the packet filter's, DNS's
  };
  const Case cases[] = {
      {"nothing up", std::nullopt, false, false, Branches{Calls{kDisarm}}},
      {"not a utun name", "en0", false, false, Branches{Calls{kDisarm}}},
      {"program gone, socket file left", "utun6", false, false, Branches{Calls{kDisarm}}},
      {"everything recorded, no program", "utun6\n", true, true,
       Branches{Calls{kDisarm, {kPfctl, "-X", "4242"}}, kWifiRestore}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(json::array({kWifiReadsBack}));
    writeAll(settings.tunNameFile, "utun6\n");
    writeAll(settings.tunnelPidFile, "1\n");
    writeAll(settings.upCompleteFile, "");
    writeAll(settings.gatewayFile, "198.51.100.1");
    if (c.recorded) writeAll(settings.interfaceFile, *c.recorded);
    fs::create_directories("/var/run/wireguard");
    writeAll("/var/run/wireguard/utun6.sock", "");
    if (c.armed) {
      writeAll(settings.pfConfFile, "block drop all\n");
      writeAll(settings.pfTokenFile, "4242\n");
    }
    if (c.dnsBackup) writeAll(settings.dnsStateFile, kWifiBackup);

    tunnelDown(settings);

    EXPECT_TRUE(matchesStages(standinCalls(), {c.calls})) << describe(standinCalls());
    for (const std::string& file :
         {settings.interfaceFile, settings.tunNameFile, settings.tunnelPidFile,
          settings.upCompleteFile, settings.gatewayFile, settings.pfConfFile, settings.pfTokenFile,
          settings.dnsStateFile}) {
      EXPECT_FALSE(entryExists(file)) << file;
    }
    // Not the helper's to remove: no program of its own listens there.
    EXPECT_TRUE(entryExists("/var/run/wireguard/utun6.sock"));
    fs::remove("/var/run/wireguard/utun6.sock");
  }
}

// The helper's program, Debian's wireguard-go under the copy's path as the
// Linux tunnel program runs it, found by its recorded PID, through the
// recorded interface, or, lost before either was recorded, through the
// interface it reported.
TEST_F(TunnelDown, EndsItsOwnProgramByPidAndActsOnItsInterface) {
  struct Case {
    std::string name;
    bool pidFile, interfaceFile;
    Branches calls;  // the packet filter's, the host route's, the tunnel's
  };
  const Branches onInterface = {Calls{kDisarm}, Calls{kRemoveHostRoute},
                                Calls{{kIfconfig, "utun6", "down"}}};
  const Case cases[] = {
      {"PID and interface recorded", true, true, onInterface},
      {"interface recorded, PID not yet", false, true, onInterface},
      {"only the reported name", false, false, Branches{Calls{kDisarm}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(json::array());
    rig::WireguardProcess program("utun6", false, kCopy);
    writeAll(settings.tunNameFile, "utun6\n");
    if (c.interfaceFile) writeAll(settings.interfaceFile, "utun6");
    if (c.pidFile) writeAll(settings.tunnelPidFile, std::to_string(program.pid()));

    const auto start = std::chrono::steady_clock::now();
    tunnelDown(settings);
    const auto took = std::chrono::steady_clock::now() - start;

    // Ended before the teardown returned, by SIGTERM alone (the SIGKILL
    // would have come only after 2 seconds).
    EXPECT_FALSE(running(program.pid()));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(matchesStages(standinCalls(), {c.calls})) << describe(standinCalls());
    EXPECT_FALSE(entryExists("/var/run/wireguard/utun6.sock"));
    EXPECT_FALSE(entryExists(settings.interfaceFile));
    EXPECT_FALSE(entryExists(settings.tunNameFile));
    EXPECT_FALSE(entryExists(settings.tunnelPidFile));
  }
}

// A name on a command line proves nothing, nor does a PID that another
// program has since been given, nor a recorded interface that another
// program's wireguard-go holds: each of them survives "down".
TEST_F(TunnelDown, LeavesOtherProgramsAndTheirInterfacesAlone) {
  record(json::array());
  // A user's tail -f of notes whose path holds the copy's own path.
  fs::create_directories("/tmp/notes" + settings.binDir);
  const std::string notes = "/tmp/notes" + kCopy + " notes.txt";
  writeAll(notes, "");
  const pid_t tail = startProcess({.argv = {"/usr/bin/tail", "-f", notes}, .quiet = true});
  // The recorded PID, now another program's, under the copy's path as argv[0].
  const pid_t impostor =
      startProcess({.argv = {kCopy, "1000"}, .quiet = true, .executable = "/bin/sleep"});
  writeAll(settings.tunnelPidFile, std::to_string(impostor));
  // Another WireGuard setup on the recorded interface.
  rig::WireguardProcess foreign("utun7");
  writeAll(settings.interfaceFile, "utun7");
  writeAll(settings.tunNameFile, "utun7");

  tunnelDown(settings);

  EXPECT_EQ(standinCalls(), Calls{kDisarm});
  EXPECT_TRUE(running(tail));
  EXPECT_TRUE(running(impostor));
  EXPECT_TRUE(running(foreign.pid()));
  EXPECT_TRUE(entryExists("/var/run/wireguard/utun7.sock"));
  EXPECT_EQ(uapiSocketPeer("utun7"), std::optional<pid_t>(foreign.pid()));
  EXPECT_FALSE(entryExists(settings.interfaceFile));
  EXPECT_FALSE(entryExists(settings.tunnelPidFile));
  for (pid_t pid : {tail, impostor}) {
    signalProcess(pid, SIGKILL);
    waitProcess(pid);
  }
}

// A program of the copy whose start was cut short before it reported an
// interface or opened a socket: found by the program it runs, with no record.
TEST_F(TunnelDown, EndsACopyThatHasReportedNothing) {
  record(json::array());
  fs::create_directories(settings.binDir);
  fs::copy_file("/bin/sleep", kCopy, fs::copy_options::overwrite_existing);
  const pid_t starting = startProcess({.argv = {kCopy, "1000"}, .quiet = true});
  ASSERT_TRUE(eventually([&] { return platform::executablePath(starting) == kCopy; }));

  tunnelDown(settings);

  EXPECT_FALSE(running(starting));
  std::optional<int> status = waitWithin10Seconds(starting);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(standinCalls(), Calls{kDisarm});
}

// Only root's processes count as the helper's program: any user may start
// a process of the copy (or name it in argv[0]) and stop it, so that
// SIGTERM cannot end it, and the recorded PID may name such a process. And
// programs that do not end cost the teardown one wait, not one each: all
// are signalled first, then waited for against one deadline.
TEST_F(TunnelDown, SignalsOnlyRootsProgramsAndWaitsForAllAtOnce) {
  struct Case {
    std::string name;
    std::string uid;
    int count;
    bool ended;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"a user's stopped decoys", "65534", 5, false, std::chrono::milliseconds(3000)},
      {"root's stopped copies", "0", 3, true, std::chrono::milliseconds(3500)},
  };
  fs::create_directories(settings.binDir);
  fs::copy_file("/bin/sleep", kCopy, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(kCopy.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(json::array());
    std::vector<pid_t> stopped;
    for (int i = 0; i < c.count; ++i) {
      const pid_t pid = startProcess({.argv = {"/usr/bin/setpriv", "--reuid=" + c.uid,
                                               "--regid=" + c.uid, "--clear-groups", kCopy, "1000"},
                                      .quiet = true});
      ASSERT_TRUE(eventually([&] { return platform::executablePath(pid) == kCopy; }));
      signalProcess(pid, SIGSTOP);
      stopped.push_back(pid);
    }
    writeAll(settings.tunnelPidFile, std::to_string(stopped.front()));

    const auto start = std::chrono::steady_clock::now();
    tunnelDown(settings);
    const auto took = std::chrono::steady_clock::now() - start;

    if (!kBuiltWithSanitizers) {
      EXPECT_LT(took, c.bound);
    }
    for (pid_t pid : stopped) {
      EXPECT_EQ(running(pid), !c.ended) << pid;
      signalProcess(pid, SIGKILL);
      waitProcess(pid);
    }
  }
}

// A program of the copy that ignores SIGTERM is killed once 2 seconds
// have passed.
TEST_F(TunnelDown, KillsAProgramThatOutlastsSigterm) {
  record(json::array());
  fs::create_directories(settings.binDir);
  fs::copy_file("/bin/bash", kCopy, fs::copy_options::overwrite_existing);
  const std::string trapped = "/tmp/stubborn-trapped";
  fs::remove(trapped);
  const pid_t stubborn = startProcess(
      {.argv = {kCopy, "-c", "trap '' TERM; : >" + trapped + "; while :; do /bin/sleep 0.1; done"},
       .quiet = true});
  ASSERT_TRUE(eventually([&] { return fs::exists(trapped); }));
  writeAll(settings.tunnelPidFile, std::to_string(stubborn));

  const auto start = std::chrono::steady_clock::now();
  tunnelDown(settings);
  const auto took = std::chrono::steady_clock::now() - start;

  std::optional<int> status = waitWithin10Seconds(stubborn);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// Records in a directory that others can change steer nothing: "down" and
// "status" refuse with the error "up" gives, before any tool runs, and the
// planted records stay for the administrator to look at.
TEST_F(TunnelDown, RefusesAStateDirectoryOthersCanChange) {
  struct Case {
    std::string name;
    std::string directory;
    uid_t owner;
    mode_t mode;
    std::string error;
  };
  const std::string dir = settings.stateDir;
  const Case cases[] = {
      {"owned by a user, world-writable", dir, 1000, 0777, dir + " is not owned by root"},
      {"owned by a user", dir, 1000, 0755, dir + " is not owned by root"},
      {"root's, group-writable", dir, 0, 0775, dir + " is writable by non-root users"},
      {"bin owned by a user", settings.binDir, 1000, 0777,
       settings.binDir + " is not owned by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_directories(settings.binDir);
    // What a local user could plant: every service's DNS on their server,
    // and a token that is not the helper's.
    writeAll(settings.dnsStateFile, R"({"Wi-Fi":["6.6.6.6"],"Ethernet":["6.6.6.6"]})");
    writeAll(settings.pfConfFile, "pass all\n");
    writeAll(settings.pfTokenFile, "1234\n");
    writeAll(settings.interfaceFile, "utun0");
    ASSERT_EQ(chown(c.directory.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(c.directory.c_str(), c.mode), 0);

    EXPECT_EQ(errorOf([] { tunnelDown(settings); }), "Refusing to run: " + c.error);
    EXPECT_EQ(errorOf([] { tunnelStatus(settings); }), "Refusing to run: " + c.error);

    EXPECT_EQ(standinCalls(), Calls{});
    for (const std::string& file : {settings.dnsStateFile, settings.pfConfFile,
                                    settings.pfTokenFile, settings.interfaceFile}) {
      EXPECT_TRUE(entryExists(file)) << file;
    }
    ASSERT_EQ(chown(c.directory.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(c.directory.c_str(), 0755), 0);
  }
}

// pf cannot take the system's rules back: every other step still runs, the
// kill switch's record and reference stay for the next try, and the error
// comes last.
TEST_F(TunnelDown, AFailedReleaseRunsEveryOtherStepThenFails) {
  record(json::array(
      {standinRule(kPfctl, {"-f", "/etc/pf.conf"}, "pfctl: /etc/pf.conf: Permission denied\n", 1),
       kWifiReadsBack}));
  writeAll(settings.interfaceFile, "utun6");
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "4242\n");
  writeAll(settings.dnsStateFile, kWifiBackup);
  EXPECT_EQ(errorOf([] { tunnelDown(settings); }),
            "The kill switch could not be released: pfctl: /etc/pf.conf: Permission denied");
  // The parts run side by side: what ran, in any order. No program of the
  // helper's holds utun6, so the interface and its route are left alone.
  Calls calls = standinCalls();
  Calls expected = kWifiRestore;
  expected.push_back(kDisarm);
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(entryExists(settings.pfConfFile));
  EXPECT_EQ(readAll(settings.pfTokenFile), "4242\n");
  EXPECT_FALSE(entryExists(settings.interfaceFile));
  EXPECT_FALSE(entryExists(settings.dnsStateFile));
}

// Under lockdown the teardown puts the block in the kill switch's place in
// one load, with a new reference taken before the old one goes, never the
// system's rules; status says lockdown is on.
TEST_F(TunnelDown, UnderLockdownLeavesTheBlockInsteadOfReleasing) {
  writeAll(settings.pfConfFile, "block drop all\n");
  writeAll(settings.pfTokenFile, "4242\n");
  recordLockdownWish(settings, LockdownWish{true});
  record(json::array(
      {standinRule(kPfctl, {"-E", "-f", settings.pfConfFile}, "pf enabled\nToken : 99\n")}));
  tunnelDown(settings);
  EXPECT_EQ(standinCalls(), (Calls{{kPfctl, "-E", "-f", settings.pfConfFile},
                                   {kPfctl, "-X", "4242"},
                                   {kPfctl, "-F", "states"}}));
  EXPECT_EQ(readAll(settings.pfConfFile),
            lockdownRuleset(settings.serverHost, settings.serverPort,
                            LanAccess{"10.66.66.0/24", "fd42:42:42::/64"}));
  EXPECT_EQ(readAll(settings.pfTokenFile), "99");
  EXPECT_TRUE(tunnelStatus(settings).lockdown);
}

Calls sorted(Calls calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Holds every free descriptor but `left` of the process's, below a soft
// limit set a little above those open now; children run as before (they
// keep only 0 to 2).
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(size_t left) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
    for (size_t i = 0; i < left && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~ScarceDescriptors() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The control socket keeps kTeardownDescriptorNeed descriptors (plus a
// margin) free for the shutdown: with that many, every step runs, the
// parts that run side by side each holding a tool's pipe at the same time.
// The smallest number that sufficed is printed, the figure the constant
// comes from.
TEST_F(TunnelDown, RunsEveryStepWithOnlyItsMeasuredNeedOfDescriptorsFree) {
  if (quillmere::testing::kBuiltWithSanitizers) {
    GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
  }
  // With no program of the helper's copy on it, the recorded interface is
  // looked at, never acted on.
  const Calls everything =
      sorted({kDisarm, {kPfctl, "-X", "4242"}, kWifiRestore[0], kWifiRestore[1]});
  auto completeWith = [&](size_t left) {
    record(json::array({kWifiReadsBack}));
    writeAll(settings.interfaceFile, "utun6\n");
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "4242\n");
    writeAll(settings.dnsStateFile, kWifiBackup);
    {
      ScarceDescriptors scarce(left);
      try {
        tunnelDown(settings);
      } catch (const HelperError&) {
        // pfctl could not start: the release keeps its record, as it must,
        // and this many descriptors were not enough.
        return false;
      }
    }
    return sorted(standinCalls()) == everything && !entryExists(settings.pfTokenFile) &&
           !entryExists(settings.dnsStateFile);
  };
  std::optional<size_t> measured;
  for (size_t left = 0; left <= 4 * kTeardownDescriptorNeed && !measured; ++left) {
    if (completeWith(left)) measured = left;
  }
  std::printf("[ measured ] the teardown needed %s free descriptors\n",
              measured ? std::to_string(*measured).c_str() : "more than four times the constant's");
  ASSERT_TRUE(measured.has_value());
  EXPECT_LE(*measured, kTeardownDescriptorNeed);
  for (int run = 0; run < 3; ++run) {
    EXPECT_TRUE(completeWith(kTeardownDescriptorNeed)) << "with " << kTeardownDescriptorNeed;
  }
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
    // No program of the helper's copy holds utun2: only the records go.
    EXPECT_EQ(standinCalls(), (Calls{bootout, kDisarm}));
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
