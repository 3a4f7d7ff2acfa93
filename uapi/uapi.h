// Client of the tunnel program's WireGuard control socket (UAPI).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/validation.h"

namespace quillmere {

// What went wrong with the tunnel program's control socket; what() is the
// text the client sees.
class UAPIError : public std::runtime_error {
 public:
  enum class Case { rejected, notReady, badKey };

  // The tunnel program answered the configuration with a nonzero errno.
  static UAPIError rejected(int32_t errnoValue) { return {Case::rejected, errnoValue}; }
  // No connection to the tunnel program's control socket could be made.
  static UAPIError notReady() { return {Case::notReady, 0}; }
  // A key of the settings was not base64 of exactly 32 bytes.
  static UAPIError badKey() { return {Case::badKey, 0}; }

  Case errorCase() const { return case_; }
  // The tunnel program's errno for Case::rejected, 0 otherwise.
  int32_t errnoValue() const { return errno_; }

 private:
  UAPIError(Case c, int32_t e) : std::runtime_error(describe(c, e)), case_(c), errno_(e) {}
  static std::string describe(Case c, int32_t e) {
    switch (c) {
      case Case::rejected:
        return "The tunnel rejected its configuration (errno " + std::to_string(e) + ").";
      case Case::notReady:
        return "The tunnel process did not start.";
      case Case::badKey:
        break;
    }
    return "A key was not valid base64.";
  }

  Case case_;
  int32_t errno_;
};

// Where the tunnel program for `interfaceName` listens.
std::string uapiSocketPath(const std::string& interfaceName);

// The PID of the process listening on the interface's control socket, from
// a connection that sends nothing; none when no connection can be made
// within the exchange's time bound or the system does not tell.
std::optional<pid_t> uapiSocketPeer(const std::string& interfaceName);

// The key's 64 lower-case hex digits, as the UAPI takes it.
std::string hexKey(const WireguardKey& key);

// One exchange on the interface's control socket, bounded in time: the
// reply as read (invalid UTF-8 replaced), possibly cut short. Throws
// UAPIError::notReady when no connection can be made.
std::string uapiSend(const std::string& interfaceName, const std::string& request);

// The errno that a reply to a "set" request reports on its first errno=
// line; -1 when there is none or it is not a number.
int32_t uapiSetErrno(std::string_view reply);

// The latest last_handshake_time_sec that a reply to a "get" request
// reports, in seconds since the epoch; none when no such line has a number.
std::optional<int64_t> uapiLastHandshakeTime(std::string_view reply);

// What a reply to a "get" request tells of the peers, summed over them (the
// helper configures one): the latest handshake, as uapiLastHandshakeTime
// reads it, the last endpoint line, and the bytes received and sent. A
// figure with no line that holds a number is none.
struct UapiPeerReading {
  std::optional<int64_t> lastHandshake;
  std::optional<std::string> endpoint;
  std::optional<uint64_t> rxBytes;
  std::optional<uint64_t> txBytes;
  bool succeeded = false;  // the reply holds the line errno=0
  bool operator==(const UapiPeerReading&) const = default;
};
UapiPeerReading uapiPeerReading(std::string_view reply);

// One "get" exchange on the interface's control socket, read as
// uapiPeerReading reads it: what status and the route monitor know of the
// tunnel program. None when the program does not answer.
std::optional<UapiPeerReading> uapiReadPeer(const std::string& interfaceName);

// Sets the private key and the one peer (all traffic, keepalive every
// `keepalive` seconds). Throws UAPIError unless the tunnel program answers
// errno=0.
void uapiConfigure(const std::string& interfaceName, const WireguardKey& privateKey,
                   const WireguardKey& serverPublicKey, const WireguardKey& presharedKey,
                   const std::string& endpoint, int64_t keepalive);

// Makes the program try a handshake with the peer at once, in one set: the
// keepalive turned off and on again to `keepalive` sends a keepalive at
// once, which starts a handshake when the session has expired (a new
// endpoint alone does not). Throws UAPIError unless the program answers
// errno=0.
void uapiRestartHandshake(const std::string& interfaceName, const WireguardKey& peerPublicKey,
                          int64_t keepalive);

}  // namespace quillmere
