#include <benchmark/benchmark.h>

#include "killswitch/ruleset.h"

namespace {

void BM_KillSwitchRuleset(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmere::killSwitchRuleset("utun0", "192.0.2.10", 63685));
  }
}
BENCHMARK(BM_KillSwitchRuleset);

}  // namespace
