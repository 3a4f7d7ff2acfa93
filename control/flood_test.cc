// One client floods the control socket with complete requests under a low
// limit on descriptors: another client's status is still answered promptly,
// and SIGTERM still runs the whole teardown. Prints what it measured.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/recording.h"
#include "tests/support/sanitizers.h"
#include "tests/support/state_directory.h"
#include "tests/support/watching.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const Settings settings = deploymentSettings();
const std::string kStatus = R"({"action":"status"})";

// Connects, sends one complete request and closes without reading: the
// helper keeps its end until it has answered. A failed connect (the helper
// gone, or refusing) is tried again.
class Flood {
 public:
  explicit Flood(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~Flood() { stop(); }
  void stop() {
    stopping_ = true;
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }
  long sent() const { return sent_; }

 private:
  void run() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kControlSocketPath);
    while (!stopping_) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // Not left blocked in connect for good once the helper stops taking
      // connections.
      timeval bound{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(kStatus.size())) {
        ++sent_;
      }
      close(fd);
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> workers_;
};

// The helper's connections: its sockets beyond those it had before the flood.
long socketsOf(pid_t pid) {
  long count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) ++count;
  }
  return count;
}

bool hasCall(const Calls& calls, const std::vector<std::string>& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class ControlFlood : public FreshStateDirectory {};

TEST_F(ControlFlood, AStatusIsAnsweredWithinTwoSecondsAndSigtermStillTearsDown) {
  for (int limit : {256, 64}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    SetUp();
    fs::remove(kControlSocketPath);
    record(nlohmann::json::array());
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    pid_t helper = startProcess(
        {.argv = {"/usr/bin/prlimit", nofile, "--", kHelperPath}, .ownProcessGroup = true});
    ASSERT_TRUE(eventually([] { return socketListening(kControlSocketPath); }, 5000));
    const long idleSockets = socketsOf(helper);
    // Each status then asks ifconfig about the recorded interface: answers
    // take a tool run each, as on a Mac, so a flood outruns them.
    writeAll(settings.interfaceFile, "utun4");

    const Clock::time_point floodStart = Clock::now();
    Flood flood(4);
    std::this_thread::sleep_for(milliseconds(300));
    milliseconds slowest{0};
    long mostHeld = 0;
    for (int i = 0; i < 10; ++i) {
      mostHeld = std::max(mostHeld, socketsOf(helper) - idleSockets);
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(
          controlRequest(kStatus),
          R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false})");
      slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
      mostHeld = std::max(mostHeld, socketsOf(helper) - idleSockets);
    }
    // Two seconds on a Mac's budget; the sanitizers' build runs the helper
    // several times slower, and its bound only says that a status never
    // waits behind the flood (it once waited over 20 seconds).
    EXPECT_LT(slowest, milliseconds(quillmere::testing::kBuiltWithSanitizers ? 10000 : 2000));
    EXPECT_LE(mostHeld, 128 + 1);  // the status client's own connection aside

    // What a bring-up with the kill switch leaves, for the shutdown to undo
    // while the flood goes on.
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "777\n");
    writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"]})");
    const long sentBefore = flood.sent();
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    signalProcess(helper, SIGTERM);
    std::optional<int> status = waitWithin10Seconds(helper);
    flood.stop();
    std::printf(
        "[ flood    ] limit %d: %ld requests sent in %.1f s, at most %ld connections "
        "held, slowest of 10 status answers %lld ms\n",
        limit, sentBefore, floodSeconds, mostHeld, static_cast<long long>(slowest.count()));
    if (!status) endProcessGroup(helper);
    ASSERT_TRUE(status.has_value()) << "the helper did not end within 10 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    const Calls calls = standinCalls();
    for (const std::vector<std::string>& call :
         Calls{{"/sbin/pfctl", "-f", "/etc/pf.conf"},
               {"/sbin/pfctl", "-X", "777"},
               {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"}}) {
      EXPECT_TRUE(hasCall(calls, call)) << call.back();
    }
    for (const std::string& file : {settings.pfConfFile, settings.pfTokenFile,
                                    settings.dnsStateFile, settings.interfaceFile}) {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
  }
}

}  // namespace
}  // namespace quillmere
