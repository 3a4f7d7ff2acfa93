// Any bytes through the routing-message parser of the platform it is built
// for: the listener feeds it whatever the system's routing socket delivers.
// Built and run by scripts/fuzz.sh with the others; by hand:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/route_messages_fuzz.cc platform/linux/route_messages.cc \
//     platform/route_interest.cc -lmnl
//   (platform/darwin/route_messages.cc and no -lmnl on a Mac)
//   ./a.out fuzz/corpus/route_messages_fuzz
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/route_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::platform;
  // The seeds were taken with the server at 198.18.7.7 and the default route
  // on interface 3, so they reach the matching branches.
  const RouteInterest interest{htonl(0xc612'0707), 3};
  // A copy of the exact size, so a read past the end is caught, at the
  // alignment the system gives a receive buffer.
  std::vector<uint8_t> messages(data, data + size);
  routeMessagesConcern(messages, interest);
  routeMessagesListPinnedRoute(messages, interest.serverAddress, htonl(0xc000'0201));
  return 0;
}
