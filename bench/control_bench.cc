// Cost of the request checks and of answering requests that change nothing.
#include <benchmark/benchmark.h>

#include "base/settings.h"
#include "base/validation.h"
#include "control/protocol.h"

namespace {

const quillmere::Settings settings = quillmere::deploymentSettings();

void BM_IsValidKey(benchmark::State& state) {
  const std::string key = "qfA+Q07PcIAv9hAnO7tEiix011WiqFusIaiPTcF5xEs=";
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::isValidKey(key));
}
BENCHMARK(BM_IsValidKey);

void BM_IsValidAddress(benchmark::State& state) {
  const std::string address = "10.66.66.254/32,fd42:42:42::fe/128";
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::isValidAddress(settings, address));
}
BENCHMARK(BM_IsValidAddress);

void BM_HandleMalformed(benchmark::State& state) {
  const std::string request = R"({"action":"up","privateKey":)";
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::handle(settings, request).dump());
}
BENCHMARK(BM_HandleMalformed);

void BM_HandleUnknownAction(benchmark::State& state) {
  const std::string request = R"({"action":"restart"})";
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::handle(settings, request).dump());
}
BENCHMARK(BM_HandleUnknownAction);

}  // namespace
