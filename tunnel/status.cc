#include "tunnel/status.h"

#include <ctime>

#include "base/files.h"
#include "base/interface_name.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"
#include "killswitch/killswitch.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

std::optional<std::string> activeInterface(const Settings& settings) {
  std::optional<std::string> contents = readUtf8File(settings.interfaceFile);
  if (!contents) return std::nullopt;
  std::string name = trimWhitespace(*contents);
  if (!isInterfaceName(name)) return std::nullopt;
  return name;
}

namespace {

// Whether the interface carries an address of the tunnel network.
bool hasTunnelAddress(const Settings& settings, const std::string& interfaceName) {
  try {
    return showsTunnelAddress(settings, sh(kIfconfig, {interfaceName}, true));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool tunnelPresent(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name || !hasTunnelAddress(settings, *name)) return false;
  try {
    return uapiSend(*name, "get=1\n\n").find("errno=0") != std::string::npos;
  } catch (const UAPIError&) {
    return false;
  }
}

namespace {

bool tunnelConnected(const Settings& settings) {
  std::optional<std::string> name = activeInterface(settings);
  if (!name || !hasTunnelAddress(settings, *name)) return false;
  std::string reply;
  try {
    reply = uapiSend(*name, "get=1\n\n");
  } catch (const UAPIError&) {
    return false;
  }
  return handshakeIsFresh(uapiLastHandshakeTime(reply), std::time(nullptr));
}

}  // namespace

TunnelStatus tunnelStatus(const Settings& settings) {
  bool connected = tunnelConnected(settings);
  return TunnelStatus{connected, killSwitchArmed(settings)};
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
