// Whole-process load through the production helper's real socket: "Unknown
// action" round trips, alone and with 64 idle clients connected; "status"
// round trips from root and from the app, for what the client check costs;
// and "status" during a flood of another client's requests. Run inside the
// sandbox:
//   scripts/sandbox run --build B -- B/bench/socket_load_bench
// The build signs this program as it signs quillmerectl: as the sandbox's
// administrator (uid 501) it stands for the app.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"

namespace {

// A client connected without sending anything, for the idle load.
int idleClient() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, quillmere::kControlSocketPath, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

// state.range(0) idle clients stay connected through every round trip.
void BM_UnknownActionRoundTrip(benchmark::State& state) {
  pid_t helper = quillmere::startHelper();
  std::vector<int> idle;
  for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(idleClient());
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quillmere::controlRequest(R"({"action":"restart"})"));
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  for (int fd : idle) close(fd);
  quillmere::testing::signalProcess(helper, SIGTERM);
  quillmere::testing::waitProcess(helper);
  std::sort(latencies.begin(), latencies.end());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
// The idle clients are refreshed well within the helper's 5-second wait
// by the bench's short run; MinTime keeps each run under it.
BENCHMARK(BM_UnknownActionRoundTrip)->Arg(0)->Arg(64)->UseRealTime()->MinTime(2.0);

// This thread connects as the sandbox's administrator (uid 501, in staff
// and admin) while it lives: the effective ids, which the peer credentials
// carry. The raw system calls change this thread alone (the C library's
// would change every thread, a flood's too).
class AsAdministrator {
 public:
  explicit AsAdministrator(bool active) : active_(active) {
    const gid_t groups[] = {20, 80};
    if (active_ &&
        (syscall(SYS_setgroups, 2, groups) != 0 || syscall(SYS_setresgid, -1, 20, -1) != 0 ||
         syscall(SYS_setresuid, -1, 501, -1) != 0)) {
      std::abort();
    }
  }
  ~AsAdministrator() {
    if (active_ &&
        (syscall(SYS_setresuid, -1, 0, -1) != 0 || syscall(SYS_setresgid, -1, 0, -1) != 0 ||
         syscall(SYS_setgroups, 0, nullptr) != 0)) {
      std::abort();
    }
  }

 private:
  bool active_;
};

void reportLatencies(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_us"] = latencies.back();
}

double microsecondsOfStatus() {
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(quillmere::controlRequest(R"({"action":"status"})"));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// "status" with no tunnel (no tool run): from root (/0), taken by its user
// alone, and from the app (/1), whose program the helper verifies when it
// accepts the connection and again once the request is complete.
void BM_StatusRoundTrip(benchmark::State& state) {
  pid_t helper = quillmere::startHelper();
  std::vector<double> latencies;
  {
    AsAdministrator app(state.range(0) == 1);
    for (auto _ : state) latencies.push_back(microsecondsOfStatus());
  }
  quillmere::testing::signalProcess(helper, SIGTERM);
  quillmere::testing::waitProcess(helper);
  reportLatencies(state, latencies);
}
BENCHMARK(BM_StatusRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// "status" while four threads of root flood the socket with complete
// "status" requests, each of which runs ifconfig on a recorded interface
// (recording stand-ins): from root itself (/0), whose requests take their
// turn among the flood's, and from the app (/1), served round-robin beside
// it.
void BM_StatusDuringFlood(benchmark::State& state) {
  const quillmere::Settings settings = quillmere::deploymentSettings();
  pid_t helper = quillmere::startHelper();
  std::filesystem::create_directories(settings.stateDir);
  std::ofstream(settings.interfaceFile) << "utun4";
  std::vector<double> latencies;
  {
    quillmere::RequestFlood flood(4, R"({"action":"status"})");
    AsAdministrator app(state.range(0) == 1);
    for (auto _ : state) latencies.push_back(microsecondsOfStatus());
  }
  quillmere::testing::signalProcess(helper, SIGTERM);
  quillmere::testing::waitProcess(helper);
  std::filesystem::remove(settings.interfaceFile);
  reportLatencies(state, latencies);
}
BENCHMARK(BM_StatusDuringFlood)->Arg(0)->Arg(1)->UseRealTime()->Iterations(20);

}  // namespace
