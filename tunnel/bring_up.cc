#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/interface_name.h"
#include "base/runner.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "base/validation.h"
#include "killswitch/killswitch.h"
#include "netconfig/dns.h"
#include "netconfig/routes.h"
#include "tunnel/provision.h"
#include "tunnel/route_monitor.h"
#include "tunnel/tunnel.h"
#include "tunnel/up_request.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

constexpr useconds_t kPollMicroseconds = 100000;
constexpr int kMaxSleeps = 50;

void waitForFile(const std::string& path) {
  for (int count = 0; !exists(path) && count < kMaxSleeps; ++count) {
    stopHereIfShuttingDown();
    usleep(kPollMicroseconds);
  }
}

// The recorded name alone, 0600, root's, created fresh; the result is not
// checked because the tunnel program already runs and status reads the
// system anyway.
void writeInterfaceFile(const std::string& interfaceFile, const std::string& name) {
  (void)writeFileAtomically(interfaceFile, name);
}

// Steps 7 to 16: a failure here ends the bring-up without clean-up of its own.
std::string startTunnelProgram(const Settings& settings, const std::string& executable) {
  tunnelDown(settings);
  const std::string& tunNameFile = settings.tunNameFile;
  unlink(tunNameFile.c_str());
  sh(executable, {"utun"}, false, Environment{{"WG_TUN_NAME_FILE", tunNameFile}});
  waitForFile(tunNameFile);
  std::optional<std::string> reported = readUtf8File(tunNameFile);
  if (!reported) throw HelperError::failed("The tunnel process did not start.");
  std::string name = trimWhitespace(*reported);
  if (!isInterfaceName(name)) {
    throw HelperError::failed("The tunnel process reported an unexpected interface name.");
  }
  writeInterfaceFile(settings.interfaceFile, name);
  std::string socket = uapiSocketPath(name);
  waitForFile(socket);
  if (!exists(socket)) throw HelperError::failed("The tunnel process did not start.");
  return name;
}

// Steps 17 to 21.
void configureTunnel(const Settings& settings, const std::string& name,
                     const std::string& privateKey, const std::string& address,
                     const std::vector<std::string>& resolvers, const std::string& gateway,
                     bool killSwitch) {
  const Settings& s = settings;
  uapiConfigure(name, privateKey, s.serverPublicKey, s.presharedKey,
                s.serverHost + ":" + std::to_string(s.serverPort), 25);
  configureInterface(name, address, s.mtu);
  installRoutes(name, s.serverHost, gateway);
  // The route monitor compares the network with it; not checked, since a
  // missing file only makes the monitor pin the route once more.
  (void)writeFileAtomically(s.gatewayFile, gateway);
  saveAndSetDNS(resolvers, s.dnsStateFile);
  if (killSwitch) killSwitchArm(s, name);
}

}  // namespace

void tunnelUp(const Settings& settings, const std::string& privateKey, const std::string& address,
              const std::string& dnsFilter, bool killSwitch) {
  const std::vector<std::string>& resolvers =
      checkUpRequest(settings, privateKey, address, dnsFilter);
  std::string executable = provisionWireguardGo(settings);
  DefaultRoute physical = currentDefaultRoute();

  std::string name = startTunnelProgram(settings, executable);

  try {
    configureTunnel(settings, name, privateKey, address, resolvers, physical.gateway, killSwitch);
  } catch (...) {
    tunnelDown(settings);
    throw;
  }
  startRouteMonitor(settings, physical);
}

}  // namespace quillmere
