// The readers of `networksetup -listallnetworkservices` and `-getdnsservers`
// output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/require.h"
#include "netconfig/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view output(reinterpret_cast<const char*>(data), size);
  for (const std::string& service : parseNetworkServices(output)) {
    require(!service.empty() && service.front() != '*', "a service is named and enabled");
    requireTrimmedLine(service, "a service is one trimmed line");
  }
  if (auto servers = parseDnsServers(output)) {
    for (const std::string& server : *servers) {
      requireTrimmedLine(server, "a server is one trimmed line");
      require(server.find_first_not_of("0123456789abcdefABCDEF.:%") == std::string::npos ||
                  server.find('%') != std::string::npos,
              "a server is an address, or an IPv6 address with its zone");
    }
  }
  return 0;
}
