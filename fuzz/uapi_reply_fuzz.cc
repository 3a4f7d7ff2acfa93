// The readers of the tunnel program's replies to "set" and "get".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "uapi/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  int32_t number = uapiSetErrno(reply);
  if (number != -1)
    require(reply.find("errno=") != std::string_view::npos, "an errno has its line");

  std::optional<int64_t> seconds = uapiLastHandshakeTime(reply);
  if (seconds) {
    require(reply.find("last_handshake_time_sec=") != std::string_view::npos,
            "a handshake time has its line");
  }
  // Another peer's older handshake does not hide the latest one.
  std::optional<int64_t> withOlder =
      uapiLastHandshakeTime(std::string(reply) + "\nlast_handshake_time_sec=0\n");
  require(withOlder == (seconds && *seconds > 0 ? seconds : std::optional<int64_t>(0)),
          "the latest handshake time counts");

  // The figures of one peer more add up; the endpoint is the last one's.
  const UapiPeerReading reading = uapiPeerReading(reply);
  const UapiPeerReading more =
      uapiPeerReading(std::string(reply) + "\nendpoint=192.0.2.1:63685\nrx_bytes=7\ntx_bytes=0\n");
  require(more.endpoint == "192.0.2.1:63685", "the last endpoint counts");
  require(more.rxBytes.has_value() && more.txBytes.has_value(), "byte counts are read");
  if (reading.rxBytes && *reading.rxBytes <= UINT64_MAX - 7) {
    require(*more.rxBytes == *reading.rxBytes + 7, "received bytes add up");
  }
  require(more.txBytes == reading.txBytes.value_or(0), "sent bytes add up");
  return 0;
}
