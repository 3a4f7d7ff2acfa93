// Floods of the control socket. One client's complete requests under a low
// limit on descriptors: a status is still answered, the connections held
// stay bounded, and SIGTERM still runs the whole teardown. Another client's
// status waits for at most two of the flooder's requests. A burst of
// non-blocking connects all find room in the listener's backlog. The
// wall-clock figures are bench/socket_load_bench's.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/standins.h"
#include "tests/support/state_directory.h"
#include "tests/support/watching.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const Settings settings = deploymentSettings();
const std::string kStatus = R"({"action":"status"})";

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

TEST_F(ControlFlood, AStatusIsAnsweredAndSigtermStillTearsDown) {
  for (int limit : {256, 64}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    SetUp();
    fs::remove(kControlSocketPath);
    // The restore reads Wi-Fi's servers back.
    record(nlohmann::json::array(
        {standinRule("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}, "192.168.1.1\n")}));
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    pid_t helper = startProcess(
        {.argv = {"/usr/bin/prlimit", nofile, "--", kHelperPath}, .ownProcessGroup = true});
    ASSERT_TRUE(eventually([] { return socketListening(kControlSocketPath); }, 5000));
    const long idleSockets = socketsOf(helper);
    // Each status then asks ifconfig about the recorded interface: answers
    // take a tool run each, as on a Mac, so a flood outruns them.
    writeAll(settings.interfaceFile, "utun4");

    RequestFlood flood(4, kStatus);
    std::this_thread::sleep_for(milliseconds(300));
    long mostHeld = 0;
    for (int i = 0; i < 10; ++i) {
      mostHeld = std::max(mostHeld, socketsOf(helper) - idleSockets);
      // The figures of the interface that the flood's "up" requests recorded
      // follow these members.
      const std::string reply = controlRequest(kStatus);
      EXPECT_TRUE(reply.starts_with(R"({"ok":true,"state":"disconnected","killSwitch":false,)"))
          << reply;
      mostHeld = std::max(mostHeld, socketsOf(helper) - idleSockets);
    }
    EXPECT_LE(mostHeld, 128 + 1);  // the status client's own connection aside

    // What a bring-up with the kill switch leaves, for the shutdown to undo
    // while the flood goes on.
    writeAll(settings.pfConfFile, "block drop all\n");
    writeAll(settings.pfTokenFile, "777\n");
    writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"]})");
    signalProcess(helper, SIGTERM);
    std::optional<int> status = waitWithin10Seconds(helper);
    flood.stop();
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

// A client that is not root is served by its own turn: a status from the
// app (the signed quillmerectl as the administrator) waits behind the
// flooder's request in progress and at most one more, however many the
// flooder has queued. Each status runs ifconfig once; the stand-in holds the
// flooder's first, then, once the app's request is complete, lets two more
// status runs go and holds the next: the app's must be among those two.
TEST_F(ControlFlood, AnotherClientsStatusWaitsForAtMostTwoOfTheFloodersRequests) {
  const std::string hold = standin::kStateDir + "/status-hold";
  nlohmann::json rule = standinRule("/sbin/ifconfig", {"utun4"}, "");
  rule["hold"] = hold;
  record(nlohmann::json::array({rule}));
  writeAll(hold, "");
  const std::string app = placeClientProgram("quillmerectl", readAll(QUILLMERECTL));
  pid_t helper = startHelper();
  // After the start, whose recovery would take it for a half-built tunnel.
  writeAll(settings.interfaceFile, "utun4");

  std::vector<int> flooder;
  for (int i = 0; i < 20; ++i) {
    flooder.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kControlSocketPath);
    ASSERT_EQ(connect(flooder.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(send(flooder.back(), kStatus.data(), kStatus.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kStatus.size()));
  }
  ASSERT_EQ(waitForHeldCalls(1).size(), 1u);  // the flooder's first status

  // The helper checks the app when it accepts it and once its request is
  // complete: each check opens its program and closes it once judged.
  FileCloseWatch checks(app);
  auto status = std::async(std::launch::async, [&app] {
    return runProcess({.argv = asAdministrator({app, "status"})});
  });
  ASSERT_TRUE(checks.waitForCloses(2));
  writeAll(hold, "2");
  fs::remove(hold + ".held");
  EXPECT_EQ(waitForHeldCalls(2).size(), 2u);

  // The helper waits at the next status run now: what is answered stays so.
  const bool appAnswered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  long answered = 0;
  for (int fd : flooder) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) == 1) ++answered;
  }
  fs::remove(hold + ".held");  // the rest go on, so the app is answered in any case
  EXPECT_TRUE(appAnswered) << "the app's status waited behind more than two of the flooder's "
                              "requests ("
                           << answered << " answered)";
  EXPECT_LE(answered, 2);
  // The figures of the interface that the flooder's "up" requests recorded
  // follow these members.
  const std::string reply = status.get().output;
  EXPECT_TRUE(reply.starts_with(
      R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false,)"))
      << reply;
  std::printf("[ fair     ] the flooder's requests answered before the app's status: %ld of %zu\n",
              answered, flooder.size());

  for (int fd : flooder) close(fd);
  endProcessGroup(helper);
}

// While the helper takes no connection (stopped), clients queue in the
// listener's backlog: a burst of non-blocking connects below its 128 all
// find room, where a backlog of 4 refused all but five with EAGAIN.
TEST_F(ControlFlood, ABurstOfNonBlockingConnectsFitsTheBacklog) {
  record(nlohmann::json::array());
  pid_t helper = startHelper();
  signalProcess(helper, SIGSTOP);
  std::vector<int> clients;
  int refused = 0;
  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kControlSocketPath);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ++refused;
    }
    clients.push_back(fd);
  }
  signalProcess(helper, SIGCONT);
  std::printf("[ backlog  ] %d of %d non-blocking connects refused\n", refused, kBurst);
  EXPECT_EQ(refused, 0);
  for (int fd : clients) close(fd);
  endProcessGroup(helper);
}

long descriptorsOf(pid_t pid) {
  std::error_code error;
  auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? -1 : std::distance(fs::begin(entries), fs::end(entries));
}

// One connection: its request, when it sends one, and the reply read to its
// end; or, with an empty request, a connection closed before it asks.
void connectOnce(const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kControlSocketPath);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      !request.empty() && write(fd, request.data(), request.size()) > 0) {
    char buffer[512];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  close(fd);
}

// Ten thousand connections leave the helper with the descriptors it had:
// root's requests answered, connections closed before they ask, and an
// administrator's unsigned client refused.
TEST_F(ControlFlood, TenThousandConnectionsLeaveNoDescriptorBehind) {
  record(nlohmann::json::array());
  pid_t helper = startHelper();
  // The socket listens a moment before the helper counts its open
  // descriptors, which takes one more while it reads them; it serves only
  // after that count, so a request answered comes after it too.
  ASSERT_EQ(controlRequest(R"({"action":"nothing"})"), R"({"ok":false,"error":"Unknown action"})");
  const long before = descriptorsOf(helper);
  ASSERT_GT(before, 0);
  // The refused ones from a process of the administrator: this test's own
  // program, which no one signed.
  const pid_t refused = fork();
  if (refused == 0) {
    const gid_t groups[] = {20, 80};
    if (setgroups(2, groups) != 0 || setresgid(20, 20, 20) != 0 || setresuid(501, 501, 501) != 0) {
      _exit(2);
    }
    for (int i = 0; i < 5000; ++i) connectOnce(kStatus);
    _exit(0);
  }
  for (int i = 0; i < 5000; ++i) connectOnce(i % 2 == 0 ? R"({"action":"nothing"})" : "");
  int status = 0;
  ASSERT_EQ(waitpid(refused, &status, 0), refused);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(controlRequest(R"({"action":"nothing"})"), R"({"ok":false,"error":"Unknown action"})");
  EXPECT_TRUE(eventually([&] { return descriptorsOf(helper) == before; }))
      << descriptorsOf(helper) << " descriptors, " << before << " before";
  endProcessGroup(helper);
}

}  // namespace
}  // namespace quillmere
