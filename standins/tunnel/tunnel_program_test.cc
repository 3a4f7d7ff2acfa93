// The Linux tunnel program run the way the bring-up runs it (from the
// provisioned path, with WG_TUN_NAME_FILE and WG_PROCESS_FOREGROUND=1), and
// the way wireguard-go behaves without the latter on a Mac.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/runner.h"
#include "base/text.h"
#include "platform/process_identity.h"
#include "tests/support/process.h"
#include "tests/support/standins.h"
#include "tests/support/watching.h"
#include "uapi/uapi.h"

namespace quillmere {
namespace {

const std::string program = "/Library/Application Support/Quillmere/bin/wireguard-go";
const std::string nameFile = "/Library/Application Support/Quillmere/tun-name";
const std::string pattern = "Quillmere/bin/wireguard-go";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// PIDs whose command line names the copy, for the test's own clean-up.
std::vector<pid_t> tunnelProcesses() {
  std::vector<pid_t> pids;
  for (const std::string& line : splitNonEmpty(
           runToolChecked("/usr/bin/pgrep", {"-f", pattern}, OnNonzeroExit::returnOutput), '\n')) {
    pids.push_back(std::stoi(line));
  }
  return pids;
}

const Environment kForeground = {{"WG_TUN_NAME_FILE", nameFile}, {"WG_PROCESS_FOREGROUND", "1"}};

pid_t startTunnelProgram(const std::vector<std::string>& arguments,
                         const Environment& environment) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::startProcess({.argv = argv, .environment = environment, .quiet = true});
}

bool socketExists(const std::string& name) {
  struct stat info {};
  return ::stat(uapiSocketPath(name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class TunnelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A daemonised program outlives the process that started it; as its
    // reaper the test can wait for it by PID.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::copy_file(QUILLMERE_TUNNEL_PROGRAM, program,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(nameFile);
  }
  void TearDown() override {
    for (pid_t pid : tunnelProcesses()) stop(pid);
  }

  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  static bool ready(const std::string& name) { return interfaceExists(name) && socketExists(name); }
};

// In the foreground the PID started is the one that serves: the peer of its
// control socket, and the process that runs the copy (Debian's
// wireguard-go under the copy's path, the Linux form of it); on SIGTERM
// it takes its interface and socket with it.
TEST_F(TunnelProgram, InTheForegroundTheStartedProcessServes) {
  const pid_t started = startTunnelProgram({"utun"}, kForeground);
  ASSERT_TRUE(testing::eventually([] { return ready("utun0"); }));
  EXPECT_EQ(readFile(nameFile), "utun0\n");
  EXPECT_EQ(tunnelProcesses(), std::vector<pid_t>{started});
  EXPECT_EQ(testing::endedStatus(started), std::nullopt);

  EXPECT_EQ(uapiSocketPeer("utun0"), std::optional<pid_t>(started));
  EXPECT_EQ(platform::executablePath(started),
            std::optional<std::string>(std::filesystem::canonical("/usr/bin/wireguard-go")));
  EXPECT_EQ(platform::firstArgument(started), std::optional<std::string>(program));
  EXPECT_TRUE(platform::runsAsRoot(started));
  stop(started);
  EXPECT_FALSE(interfaceExists("utun0"));
  EXPECT_FALSE(pathExists(uapiSocketPath("utun0")));
}

// Without WG_PROCESS_FOREGROUND=1 it daemonises as wireguard-go does: the
// started process makes the interface and the listener, a child inherits
// both and serves, and the started process exits. The control socket's peer
// is then the process that listened, which has gone: so a helper that
// started it so would never find its program.
TEST_F(TunnelProgram, WithoutTheForegroundItDaemonisesAsWireguardGoDoes) {
  const pid_t started = startTunnelProgram({"utun"}, {{"WG_TUN_NAME_FILE", nameFile}});
  EXPECT_EQ(testing::waitWithin10Seconds(started), std::optional<int>(0));
  ASSERT_TRUE(testing::eventually([] { return ready("utun0"); }));
  EXPECT_EQ(readFile(nameFile), "utun0\n");
  const std::vector<pid_t> serving = tunnelProcesses();
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_NE(serving[0], started);
  EXPECT_EQ(uapiSocketPeer("utun0"), std::optional<pid_t>(started));
  // It keeps its parent's session, as wireguard-go's child does.
  EXPECT_EQ(::getsid(serving[0]), ::getsid(0));
}

TEST_F(TunnelProgram, TakesTheFirstFreeName) {
  runToolChecked("/usr/sbin/ip", {"tuntap", "add", "utun0", "mode", "tun"});
  std::filesystem::create_directories("/var/run/wireguard");
  std::ofstream("/var/run/wireguard/utun1.sock").put('x');

  startTunnelProgram({"utun"}, kForeground);
  ASSERT_TRUE(testing::eventually([] { return ready("utun2"); }));
  EXPECT_EQ(readFile(nameFile), "utun2\n");

  runToolChecked("/usr/sbin/ip", {"tuntap", "delete", "utun0", "mode", "tun"});
  std::filesystem::remove("/var/run/wireguard/utun1.sock");
}

// A test's hold stops the started process where the helper waits for it;
// once released, it finishes as if it had never been held.
TEST_F(TunnelProgram, HoldsAtEachPointTheHelperWaitsFor) {
  const std::string hold = "/tmp/tunnel-hold";
  struct Case {
    std::string at;
    std::string nameWhileHeld;
  };
  const Case cases[] = {{"start", ""}, {"tun-name", ""}, {"uapi-socket", "utun0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::filesystem::remove(standin::kHeldLogPath);
    std::filesystem::remove(nameFile);
    setStandinRules(
        {{"mode", "effect"},
         {"rules", {{{"tool", program}, {"argv", {"utun"}}, {"hold", hold}, {"at", c.at}}}}});
    std::ofstream(hold).put('\n');

    const pid_t started = startTunnelProgram({"utun"}, kForeground);
    const auto held = waitForHeldCalls(1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].argv, (std::vector<std::string>{program, "utun"}));
    EXPECT_EQ(held[0].pid, started);
    EXPECT_EQ(pathExists(nameFile) ? readFile(nameFile) : "", c.nameWhileHeld);
    EXPECT_EQ(interfaceExists("utun0"), !c.nameWhileHeld.empty());
    EXPECT_FALSE(pathExists(uapiSocketPath("utun0")));

    std::filesystem::remove(hold + ".held");
    EXPECT_TRUE(testing::eventually([] { return ready("utun0"); }));
    EXPECT_EQ(readFile(nameFile), "utun0\n");
    EXPECT_EQ(uapiSocketPeer("utun0"), std::optional<pid_t>(started));
    stop(started);
    // What wireguard-go removes as it exits may lag behind its end on a
    // loaded machine; the next case needs utun0 free.
    std::filesystem::remove(uapiSocketPath("utun0"));
  }
}

struct FailureCase {
  std::vector<std::string> arguments;
  Environment environment;
  std::string message;
};

TEST_F(TunnelProgram, FailsWithOneLineAndLeavesNothingRunning) {
  const std::vector<FailureCase> cases = {
      {{"utun", "extra"}, kForeground, "usage: wireguard-go utun\n"},
      {{"utun5"}, kForeground, "usage: wireguard-go utun\n"},
      {{"utun"}, {{"WG_PROCESS_FOREGROUND", "1"}}, "WG_TUN_NAME_FILE is not set\n"},
      {{"utun"},
       {{"WG_TUN_NAME_FILE", "/nowhere/tun-name"}, {"WG_PROCESS_FOREGROUND", "1"}},
       "cannot write /nowhere/tun-name: No such file or directory\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    testing::ProcessRun run = testing::runProcess({.argv = argv, .environment = c.environment});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.errors, c.message);
    EXPECT_TRUE(tunnelProcesses().empty());
    EXPECT_FALSE(interfaceExists("utun0"));
    EXPECT_FALSE(pathExists(nameFile));
  }
}

}  // namespace
}  // namespace quillmere
