#include "tunnel/status.h"

#include <ctime>
#include <future>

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
    return showsTunnelAddress(settings, runToolChecked(kIfconfig, {interfaceName}, true));
  } catch (const std::exception&) {
    return false;
  }
}

// What the live system says of a recorded interface. The reads only look,
// so they run side by side, each with its own deadline.
struct TunnelReadings {
  bool addressed = false;
  std::optional<std::string> uapiReply;  // none when the program does not answer
};

TunnelReadings readTunnel(const Settings& settings, const std::string& interfaceName) {
  TunnelReadings readings;
  runSideBySide({
      [&] { readings.addressed = hasTunnelAddress(settings, interfaceName); },
      [&] {
        try {
          readings.uapiReply = uapiSend(interfaceName, "get=1\n\n");
        } catch (const UAPIError&) {
        }
      },
  });
  return readings;
}

}  // namespace

std::optional<std::string> activeInterface(const Settings& settings) {
  return interfaceNamedIn(settings.interfaceFile);
}

std::optional<std::string> reportedInterface(const Settings& settings) {
  return interfaceNamedIn(settings.tunNameFile);
}

bool tunnelPresent(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return false;
  TunnelReadings readings = readTunnel(settings, *name);
  return readings.addressed && readings.uapiReply &&
         readings.uapiReply->find("errno=0") != std::string::npos;
}

namespace {

bool tunnelConnected(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return false;
  TunnelReadings readings = readTunnel(settings, *name);
  if (!readings.addressed || !readings.uapiReply) return false;
  return handshakeIsFresh(uapiLastHandshakeTime(*readings.uapiReply), std::time(nullptr));
}

}  // namespace

TunnelStatus tunnelStatus(const Settings& settings) {
  assertTrustedStateDirectory(settings);
  // Side by side: the kill switch's answer is pf's, which takes tool runs of
  // its own.
  std::future<KillSwitchView> killSwitch =
      std::async(std::launch::async, [&settings] { return killSwitchView(settings); });
  bool connected = tunnelConnected(settings);
  const KillSwitchView pf = killSwitch.get();
  TunnelStatus status{connected, pf.inForce};
  status.lockdown = lockdownWish(settings).has_value();
  status.allowLan = pf.lanPassed;
  return status;
}

bool showsTunnelAddress(const Settings& settings, std::string_view ifconfigOutput) {
  return ifconfigOutput.find("inet " + settings.tunnelNetwork) != std::string_view::npos;
}

bool handshakeIsFresh(std::optional<int64_t> lastHandshake, int64_t now) {
  // A clock set back makes a handshake look as if from the future; the
  // session is then as live as one that just happened.
  return lastHandshake && *lastHandshake > 0 && now - *lastHandshake <= kSessionLifetimeSeconds;
}

}  // namespace quillmere
