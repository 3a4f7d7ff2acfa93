// "status" round trips through the production helper's real socket while a
// tunnel is up with a completed handshake. bench/status_bench.sh brings the
// rig and the tunnel up and runs it as:
//   status_bench --socket SOCKET [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/control_client.h"

namespace {

std::string socketPath = quillmere::kControlSocketPath;

void BM_StatusRoundTripLiveTunnel(benchmark::State& state) {
  const std::string connected = quillmere::controlRequest(R"({"action":"status"})", socketPath);
  if (connected.find(R"("state":"connected")") == std::string::npos) {
    state.SkipWithError(("the tunnel is not connected: " + connected).c_str());
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quillmere::controlRequest(R"({"action":"status"})", socketPath));
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_StatusRoundTripLiveTunnel)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socketPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: status_bench [--socket PATH] [benchmark flags]\n");
      return 2;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
