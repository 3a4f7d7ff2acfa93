#include "uapi/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/tool_paths.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

// SIGPIPE is held by the helper anyway; where the flag exists (Linux, recent
// macOS) a closed peer cannot raise it even without that.
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// A tunnel program that hangs must not freeze the helper, which serves one
// request at a time.
constexpr std::chrono::milliseconds exchangeTimeLimit{5000};

// Decimal with an optional sign and nothing else; out of range is no number.
template <typename Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not a leading "+".
  std::string_view number = text.front() == '+' ? digits : text;
  Integer value{};
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool connectBefore(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  for (;;) {
    if (::connect(fd, target, sizeof address) == 0 || errno == EISCONN) return true;
    if (errno == EINPROGRESS || errno == EALREADY) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      int error = 0;
      socklen_t length = sizeof error;
      return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // A listener with a full queue refuses a non-blocking connect with
    // EAGAIN rather than queueing it: try again until the deadline.
    if (errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t length = 1;
    while (length <= 4 && i + length <= bytes.size() && !isValidUtf8(bytes.substr(i, length))) {
      ++length;
    }
    if (length <= 4 && i + length <= bytes.size()) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return text;
}

}  // namespace

std::string uapiSocketPath(const std::string& interfaceName) {
  return std::string(kWireguardSocketDir) + "/" + interfaceName + ".sock";
}

std::string hexKey(const WireguardKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t byte : key) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

namespace {

// A connection to the interface's control socket; an empty one when none
// can be made before `deadline`.
platform::UniqueFd connectToControlSocket(const std::string& interfaceName,
                                          Clock::time_point deadline) {
  std::string path = uapiSocketPath(interfaceName);

  // macOS has neither SOCK_CLOEXEC nor SOCK_NONBLOCK; the runner's children
  // keep only their own descriptors (platform/spawn.h), so setting the flags
  // afterwards leaks nothing.
  platform::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!connection || !platform::setCloseOnExec(connection.get()) ||
      !platform::setNonBlocking(connection.get()))
    return {};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!connectBefore(connection.get(), address, deadline)) return {};
  return connection;
}

}  // namespace

std::optional<pid_t> uapiSocketPeer(const std::string& interfaceName) {
  platform::UniqueFd connection =
      connectToControlSocket(interfaceName, Clock::now() + exchangeTimeLimit);
  if (!connection) return std::nullopt;
  return platform::socketPeerPid(connection.get());
}

std::string uapiSend(const std::string& interfaceName, const std::string& request) {
  const Clock::time_point deadline = Clock::now() + exchangeTimeLimit;
  platform::UniqueFd connection = connectToControlSocket(interfaceName, deadline);
  if (!connection) throw UAPIError::notReady();
  const int fd = connection.get();

  // A failed or short write shows up as a missing or incomplete reply.
  if (waitFor(fd, POLLOUT, deadline)) {
    (void)::send(fd, request.data(), request.size(), sendFlags);
  }

  std::string reply;
  char buffer[4096];
  while (waitFor(fd, POLLIN, deadline)) {
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;
    reply.append(buffer, static_cast<size_t>(count));
    if (reply.ends_with("\n\n")) break;
  }
  connection.reset();
  return sanitizeUtf8(reply);
}

int32_t uapiSetErrno(std::string_view reply) {
  for (const std::string& line : splitNonEmpty(reply, '\n')) {
    if (!line.starts_with("errno=")) continue;
    return parseDecimal<int32_t>(std::string_view(line).substr(6)).value_or(-1);
  }
  return -1;
}

namespace {

// A "set" exchange that the program must answer with errno=0.
void uapiSet(const std::string& interfaceName, const std::string& request) {
  int32_t number = uapiSetErrno(uapiSend(interfaceName, request));
  if (number != 0) throw UAPIError::rejected(number);
}

}  // namespace

std::optional<int64_t> uapiLastHandshakeTime(std::string_view reply) {
  return uapiPeerReading(reply).lastHandshake;
}

UapiPeerReading uapiPeerReading(std::string_view reply) {
  static constexpr std::string_view handshakeKey = "last_handshake_time_sec=";
  static constexpr std::string_view endpointKey = "endpoint=";
  static constexpr std::string_view rxKey = "rx_bytes=";
  static constexpr std::string_view txKey = "tx_bytes=";
  const auto add = [](std::optional<uint64_t>& sum, std::string_view text) {
    std::optional<uint64_t> count = parseDecimal<uint64_t>(text);
    if (count) sum = sum.value_or(0) + *count;
  };
  UapiPeerReading reading;
  for (const std::string& line : splitNonEmpty(reply, '\n')) {
    const std::string_view view(line);
    if (view.starts_with(handshakeKey)) {
      std::optional<int64_t> seconds = parseDecimal<int64_t>(view.substr(handshakeKey.size()));
      if (seconds && (!reading.lastHandshake || *seconds > *reading.lastHandshake)) {
        reading.lastHandshake = seconds;
      }
    } else if (view.starts_with(endpointKey)) {
      reading.endpoint = std::string(view.substr(endpointKey.size()));
    } else if (view.starts_with(rxKey)) {
      add(reading.rxBytes, view.substr(rxKey.size()));
    } else if (view.starts_with(txKey)) {
      add(reading.txBytes, view.substr(txKey.size()));
    } else if (view == "errno=0") {
      reading.succeeded = true;
    }
  }
  return reading;
}

std::optional<UapiPeerReading> uapiReadPeer(const std::string& interfaceName) {
  try {
    return uapiPeerReading(uapiSend(interfaceName, "get=1\n\n"));
  } catch (const UAPIError&) {
    return std::nullopt;
  }
}

void uapiConfigure(const std::string& interfaceName, const WireguardKey& privateKey,
                   const WireguardKey& serverPublicKey, const WireguardKey& presharedKey,
                   const std::string& endpoint, int64_t keepalive) {
  std::string privateHex = hexKey(privateKey);
  std::string publicHex = hexKey(serverPublicKey);
  std::string presharedHex = hexKey(presharedKey);

  std::string request = "set=1\n";
  request += "private_key=" + privateHex + "\n";
  request += "listen_port=0\n";
  request += "replace_peers=true\n";
  request += "public_key=" + publicHex + "\n";
  request += "preshared_key=" + presharedHex + "\n";
  request += "endpoint=" + endpoint + "\n";
  request += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  request += "replace_allowed_ips=true\n";
  request += "allowed_ip=0.0.0.0/0\n";
  request += "allowed_ip=::/0\n";
  request += "\n";
  uapiSet(interfaceName, request);
}

void uapiRestartHandshake(const std::string& interfaceName, const WireguardKey& peerPublicKey,
                          int64_t keepalive) {
  const std::string request = "set=1\npublic_key=" + hexKey(peerPublicKey) +
                              "\npersistent_keepalive_interval=0\npersistent_keepalive_interval=" +
                              std::to_string(keepalive) + "\n\n";
  uapiSet(interfaceName, request);
}

}  // namespace quillmere
