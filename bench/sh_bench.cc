// One run of a trivial tool through the command runner, next to a bare
// posix_spawn and waitpid of the same tool.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/runner.h"

extern char** environ;

namespace {

void BM_ShTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::runToolChecked("/bin/true", {}));
}
BENCHMARK(BM_ShTrue)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawnTrue)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
