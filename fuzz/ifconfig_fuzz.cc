// The check of `ifconfig <interface>` output for the tunnel's address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/settings.h"
#include "fuzz/require.h"
#include "tunnel/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  static const Settings settings = deploymentSettings();
  std::string_view output(reinterpret_cast<const char*>(data), size);
  bool shows = showsTunnelAddress(settings, output);
  require(!shows || output.find(settings.tunnelNetwork) != std::string_view::npos,
          "only a tunnel-network address counts");
  return 0;
}
