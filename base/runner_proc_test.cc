// The runner's children as Linux shows them in /proc: what they inherit of
// the helper's descriptors and signal state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "base/runner.h"

namespace quillmere {
namespace {

std::string shell(const std::string& script) { return runToolChecked("/bin/sh", {"-c", script}); }

// The tunnel program outlives its launcher: it must hold nothing of ours
// (the listening socket, a client's connection) and must end on SIGTERM even
// though the helper holds that signal.
class HeldSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    signal(SIGINT, SIG_IGN);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    signal(SIGINT, SIG_DFL);
  }
  sigset_t previous;
};

std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The state letter of /proc/PID/stat: R running, S sleeping, ...
char stateOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST_F(HeldSignals, AGrandchildLeftRunningHoldsOnlyDescriptorsZeroToTwo) {
  int stray = open("/dev/null", O_RDONLY);  // ours, and not close-on-exec
  ASSERT_GE(stray, 3);
  std::string pid = shell("sleep 30 </dev/null >/dev/null 2>&1 & echo $!");
  close(stray);
  pid_t grandchild = std::stoi(pid);
  // Until sleep(1) sleeps, its loader and locale set-up open and close files
  // of their own; what it inherited is what it still holds then.
  std::string cmdline;
  for (int i = 0; i < 200 && !(cmdline.rfind("sleep", 0) == 0 && stateOf(grandchild) == 'S'); ++i) {
    usleep(10000);
    std::ifstream file("/proc/" + pid.substr(0, pid.size() - 1) + "/cmdline");
    std::getline(file, cmdline);
  }
  EXPECT_EQ(descriptorsOf(grandchild), (std::vector<std::string>{"0", "1", "2"}));
  kill(grandchild, SIGTERM);
}

TEST_F(HeldSignals, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  std::string status = shell("exec cat /proc/self/status");
  auto field = [&](const std::string& name) {
    size_t at = status.find("\n" + name + ":");
    return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  unsigned long long terminating = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  EXPECT_EQ(field("SigIgn") & terminating, 0u);
  EXPECT_THROW(shell("kill -TERM $$; sleep 5"), ToolFailure) << "ends on SIGTERM";
}

}  // namespace
}  // namespace quillmere
