// The Linux tunnel program run the way the bring-up runs it: from the
// provisioned path, through the command runner, with WG_TUN_NAME_FILE.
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
           runToolChecked("/usr/bin/pgrep", {"-f", pattern}, /*allowFailure=*/true), '\n')) {
    pids.push_back(std::stoi(line));
  }
  return pids;
}

std::string runTunnelProgram(const std::vector<std::string>& arguments, const Environment& extra) {
  return runToolChecked(program, arguments, false, extra);
}

class TunnelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tunnel process outlives the program that started it; as its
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
};

TEST_F(TunnelProgram, StartsATunnelThatEndsOnSigterm) {
  // runToolChecked returns only once the output pipe is at end of file.
  EXPECT_EQ(runTunnelProgram({"utun"}, {{"WG_TUN_NAME_FILE", nameFile}}), "");
  EXPECT_EQ(readFile(nameFile), "utun0\n");
  EXPECT_TRUE(interfaceExists("utun0"));
  struct stat info {};
  ASSERT_EQ(::stat(uapiSocketPath("utun0").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  std::vector<pid_t> pids = tunnelProcesses();
  ASSERT_EQ(pids.size(), 1u);
  std::string commandLine = readFile("/proc/" + std::to_string(pids[0]) + "/cmdline");
  EXPECT_EQ(commandLine, program + std::string("\0utun0\0", 7));
  // Only the standard descriptors, all on /dev/null.
  std::vector<std::string> descriptors;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pids[0]) + "/fd")) {
    descriptors.push_back(entry.path().filename().string() + " " +
                          std::filesystem::read_symlink(entry.path()).string());
  }
  EXPECT_TRUE(std::find(descriptors.begin(), descriptors.end(), "1 /dev/null") !=
              descriptors.end());
  EXPECT_TRUE(std::find(descriptors.begin(), descriptors.end(), "2 /dev/null") !=
              descriptors.end());

  // What the helper checks before it signals the program (after the look at
  // its descriptors, which a connection would change): its control
  // socket's peer, and that the peer runs the copy (Debian's wireguard-go
  // under the copy's path, the Linux form of it) and no other path.
  EXPECT_EQ(uapiSocketPeer("utun0"), std::optional<pid_t>(pids[0]));
  EXPECT_EQ(platform::executablePath(pids[0]),
            std::optional<std::string>(std::filesystem::canonical("/usr/bin/wireguard-go")));
  EXPECT_TRUE(platform::runsExecutable(pids[0], program));
  EXPECT_FALSE(platform::runsExecutable(pids[0], program + "-other"));
  EXPECT_EQ(platform::processesRunning(program), pids);
  stop(pids[0]);
  EXPECT_FALSE(interfaceExists("utun0"));
  EXPECT_FALSE(pathExists(uapiSocketPath("utun0")));
}

TEST_F(TunnelProgram, TakesTheFirstFreeName) {
  runToolChecked("/usr/sbin/ip", {"tuntap", "add", "utun0", "mode", "tun"});
  std::filesystem::create_directories("/var/run/wireguard");
  std::ofstream("/var/run/wireguard/utun1.sock").put('x');

  runTunnelProgram({"utun"}, {{"WG_TUN_NAME_FILE", nameFile}});
  EXPECT_EQ(readFile(nameFile), "utun2\n");
  EXPECT_TRUE(interfaceExists("utun2"));

  runToolChecked("/usr/sbin/ip", {"tuntap", "delete", "utun0", "mode", "tun"});
  std::filesystem::remove("/var/run/wireguard/utun1.sock");
}

// A test's hold stops the program where the helper waits for it; once
// released, the program finishes as if it had never been held.
TEST_F(TunnelProgram, HoldsAtEachPointTheHelperWaitsFor) {
  const std::string hold = "/tmp/tunnel-hold";
  struct Case {
    std::string at;
    bool returnsWhileHeld;  // the helper waits for the name file or the socket
    std::string nameWhileHeld;
  };
  const Case cases[] = {
      {"start", false, ""}, {"tun-name", true, ""}, {"uapi-socket", true, "utun0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::filesystem::remove(standin::kHeldLogPath);
    std::filesystem::remove(nameFile);
    setStandinRules(
        {{"mode", "effect"},
         {"rules", {{{"tool", program}, {"argv", {"utun"}}, {"hold", hold}, {"at", c.at}}}}});
    std::ofstream(hold).put('\n');

    pid_t caller = ::fork();
    if (caller == 0) {
      runTunnelProgram({"utun"}, {{"WG_TUN_NAME_FILE", nameFile}});
      ::_exit(0);
    }
    const auto held = waitForHeldCalls(1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].argv, (std::vector<std::string>{program, "utun"}));
    std::optional<int> status;
    if (c.returnsWhileHeld) status = testing::waitWithin10Seconds(caller);
    EXPECT_EQ(pathExists(nameFile) ? readFile(nameFile) : "", c.nameWhileHeld);
    EXPECT_FALSE(interfaceExists("utun0"));
    EXPECT_EQ(tunnelProcesses(), std::vector<pid_t>{held[0].pid});
    EXPECT_TRUE(platform::runsExecutable(held[0].pid, program)) << "the holder runs the copy";

    std::filesystem::remove(hold + ".held");
    if (!c.returnsWhileHeld) status = testing::waitWithin10Seconds(caller);
    EXPECT_EQ(status, std::optional<int>(0));
    // Detached, the holder came to the test when the program ended.
    if (c.returnsWhileHeld) {
      EXPECT_EQ(testing::waitWithin10Seconds(held[0].pid), std::optional<int>(0));
    }
    EXPECT_EQ(readFile(nameFile), "utun0\n");
    EXPECT_TRUE(interfaceExists("utun0"));
    EXPECT_TRUE(pathExists(uapiSocketPath("utun0")));
    for (pid_t pid : tunnelProcesses()) stop(pid);
  }
}

struct FailureCase {
  std::vector<std::string> arguments;
  Environment environment;
  std::string message;
};

TEST_F(TunnelProgram, FailsWithOneLineAndLeavesNothingRunning) {
  const std::vector<FailureCase> cases = {
      {{"utun", "extra"},
       {{"WG_TUN_NAME_FILE", nameFile}},
       "wireguard-go failed: usage: wireguard-go utun"},
      {{"utun5"},
       {{"WG_TUN_NAME_FILE", nameFile}},
       "wireguard-go failed: usage: wireguard-go utun"},
      {{"utun"}, {}, "wireguard-go failed: WG_TUN_NAME_FILE is not set"},
      {{"utun"},
       {{"WG_TUN_NAME_FILE", "/nowhere/tun-name"}},
       "wireguard-go failed: cannot write /nowhere/tun-name: No such file or directory"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      runTunnelProgram(c.arguments, c.environment);
      ADD_FAILURE() << "succeeded";
    } catch (const ToolFailure& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_TRUE(tunnelProcesses().empty());
    EXPECT_FALSE(interfaceExists("utun0"));
    EXPECT_FALSE(pathExists(nameFile));
  }
}

}  // namespace
}  // namespace quillmere
