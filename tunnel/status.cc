#include "tunnel/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "base/files.h"
#include "base/interface_name.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"
#include "killswitch/killswitch.h"
#include "tunnel/provision.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

std::optional<std::string> interfaceNamedIn(const std::string& path) {
  std::optional<std::string> contents = readUtf8File(path);
  if (!contents) return std::nullopt;
  std::string name = trimWhitespace(*contents);
  if (!isInterfaceName(name)) return std::nullopt;
  return name;
}

// Whether the interface carries an address of the tunnel network.
bool hasTunnelAddress(const Settings& settings, const std::string& interfaceName) {
  try {
    return showsTunnelAddress(
        settings, runToolChecked(kIfconfig, {interfaceName}, OnNonzeroExit::returnOutput));
  } catch (const std::exception&) {
    return false;
  }
}

// What the live system says of a recorded interface. The reads only look,
// so they run side by side, each with its own deadline.
struct TunnelReadings {
  bool addressed = false;
  std::optional<UapiPeerReading> peer;  // none when the program does not answer
};

TunnelReadings readTunnel(const Settings& settings, const std::string& interfaceName) {
  auto [addressed, peer] = runSideBySide(
      [&settings, &interfaceName] { return hasTunnelAddress(settings, interfaceName); },
      [&interfaceName] { return uapiReadPeer(interfaceName); });
  return {addressed, std::move(peer)};
}

bool present(const TunnelReadings& readings) {
  return readings.addressed && readings.peer && readings.peer->succeeded;
}

// The bring-up's mark: its time is when the bring-up finished, its
// content the name of the DNS set the "up" chose.
std::optional<int64_t> bringUpTime(const Settings& settings) {
  struct stat mark {};
  if (::stat(settings.upCompleteFile.c_str(), &mark) != 0) return std::nullopt;
  return static_cast<int64_t>(mark.st_mtime);
}

std::optional<std::string> pinnedGateway(const Settings& settings) {
  std::string gateway = trimWhitespace(readUtf8File(settings.gatewayFile).value_or(""));
  if (gateway.empty()) return std::nullopt;
  return gateway;
}

}  // namespace

std::optional<std::string> chosenDnsSet(const Settings& settings) {
  std::string name = trimWhitespace(readUtf8File(settings.upCompleteFile).value_or(""));
  if (!settings.dnsSets.contains(name)) return std::nullopt;
  return name;
}

std::optional<std::string> activeInterface(const Settings& settings) {
  return interfaceNamedIn(settings.interfaceFile);
}

std::optional<std::string> reportedInterface(const Settings& settings) {
  return interfaceNamedIn(settings.tunNameFile);
}

bool tunnelPresent(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  return name && present(readTunnel(settings, *name));
}

std::optional<int64_t> secondsWithoutHandshake(const Settings& settings, int64_t now) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return std::nullopt;
  TunnelReadings readings = readTunnel(settings, *name);
  if (!present(readings)) return std::nullopt;
  std::optional<int64_t> age = handshakeAge(readings.peer->lastHandshake, now);
  if (age) return age;
  std::optional<int64_t> upAt = bringUpTime(settings);
  return upAt ? std::max<int64_t>(now - *upAt, 0) : 0;
}

namespace {

// The recorded interface as the live system shows it, for status.
struct InterfaceView {
  bool connected = false;
  std::optional<TunnelHealth> health;
};

InterfaceView interfaceView(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return {};
  const TunnelReadings readings = readTunnel(settings, *name);
  const int64_t now = std::time(nullptr);
  const UapiPeerReading peer = readings.peer.value_or(UapiPeerReading{});
  std::optional<int64_t> upAt = bringUpTime(settings);
  return {
      readings.addressed && readings.peer && handshakeIsFresh(peer.lastHandshake, now),
      TunnelHealth{*name, peer.endpoint, pinnedGateway(settings),
                   handshakeAge(peer.lastHandshake, now), peer.rxBytes, peer.txBytes,
                   chosenDnsSet(settings), upAt ? std::optional(utcIso8601(*upAt)) : std::nullopt}};
}

}  // namespace

TunnelStatus tunnelStatus(const Settings& settings) {
  assertTrustedStateDirectory(settings);
  // Side by side: the kill switch's answer is pf's, which takes tool runs of
  // its own.
  const auto [pf, tunnel] = runSideBySide([&settings] { return killSwitchView(settings); },
                                          [&settings] { return interfaceView(settings); });
  TunnelStatus status{false, false};
  status.connected = tunnel.connected;
  status.health = tunnel.health;
  status.lastError = lastError(settings);
  status.killSwitchInForce = pf.inForce;
  status.lockdown = lockdownWish(settings).has_value();
  status.allowLan = pf.lanPassed;
  return status;
}

bool showsTunnelAddress(const Settings& settings, std::string_view ifconfigOutput) {
  return ifconfigOutput.find("inet " + settings.tunnelNetwork) != std::string_view::npos;
}

std::optional<int64_t> handshakeAge(std::optional<int64_t> lastHandshake, int64_t now) {
  if (!lastHandshake || *lastHandshake <= 0) return std::nullopt;
  // A clock set back makes a handshake look as if from the future; the
  // session is then as live as one that just happened.
  return std::max<int64_t>(now - *lastHandshake, 0);
}

bool handshakeIsFresh(std::optional<int64_t> lastHandshake, int64_t now) {
  std::optional<int64_t> age = handshakeAge(lastHandshake, now);
  return age && *age <= kSessionLifetimeSeconds;
}

}  // namespace quillmere
