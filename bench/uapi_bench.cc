// Key reading and conversion, and whole control-socket exchanges with Debian's
// wireguard-go. The exchanges need private /var/run and network namespaces:
// run this binary through scripts/sandbox.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/handshake.h"
#include "tests/support/wireguard_rig.h"
#include "uapi/uapi.h"

namespace {

const char* const privateText = "0NsYfYHAODEcAONx3p5MQX9APy58EpRiQrIWXaMavXQ=";
const quillmere::WireguardKey privateKey = quillmere::parseKey(privateText).value();
const quillmere::WireguardKey serverPublicKey =
    quillmere::parseKey("zicfaYuJyB3qWc3wFTLi7wM/OQ2J3kOhqf6o9E7xwxA=").value();
const quillmere::WireguardKey presharedKey =
    quillmere::parseKey("XqTAi6Wkin5SvE0yxFK6XhBBIHnaWXHQULDe1HgRDlI=").value();

void BM_ParseKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::parseKey(privateText));
}
BENCHMARK(BM_ParseKey);

void BM_HexKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::hexKey(privateKey));
}
BENCHMARK(BM_HexKey);

bool inSandbox() {
  const char* flag = std::getenv("QUILLMERE_SANDBOX");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

void BM_UapiConfigureRoundTrip(benchmark::State& state) {
  if (!inSandbox()) {
    state.SkipWithError("needs the sandbox (scripts/sandbox run)");
    return;
  }
  quillmere::rig::WireguardProcess tunnel("utun7");
  for (auto _ : state) {
    quillmere::uapiConfigure("utun7", privateKey, serverPublicKey, presharedKey, "192.0.2.2:63685",
                             25);
  }
}
BENCHMARK(BM_UapiConfigureRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UapiHasHandshakeRoundTrip(benchmark::State& state) {
  if (!inSandbox()) {
    state.SkipWithError("needs the sandbox (scripts/sandbox run)");
    return;
  }
  quillmere::rig::WireguardProcess tunnel("utun7");
  quillmere::uapiConfigure("utun7", privateKey, serverPublicKey, presharedKey, "192.0.2.2:63685",
                           25);
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::testing::uapiHasHandshake("utun7"));
}
BENCHMARK(BM_UapiHasHandshakeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
