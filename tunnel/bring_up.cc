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
#include "tunnel/last_error.h"
#include "tunnel/provision.h"
#include "tunnel/route_monitor.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_program.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

// Five seconds in all; short steps, since every step past the file's
// arrival is time the bring-up waits for nothing.
constexpr useconds_t kPollMicroseconds = 5000;
constexpr int kMaxSleeps = 1000;

// Polls for `path` while the tunnel program `program` runs.
void waitForFile(const std::string& path, pid_t program) {
  for (int count = 0; !exists(path) && count < kMaxSleeps; ++count) {
    stopHereIfStopped();
    if (tunnelProgramEnded(program)) return;
    usleep(kPollMicroseconds);
  }
}

// wireguard-go binds its control socket before it listens on it: the file
// is there a moment before a connection is taken, and one made in between
// is refused. Polls until one is taken, while the program runs.
void waitForListener(const std::string& interfaceName, pid_t program) {
  for (int count = 0; count < kMaxSleeps; ++count) {
    stopHereIfStopped();
    if (uapiSocketPeer(interfaceName) || tunnelProgramEnded(program)) return;
    usleep(kPollMicroseconds);
  }
}

// The recorded name alone, 0600, root's, created fresh; the result is not
// checked because the tunnel program already runs and status reads the
// system anyway.
void writeInterfaceFile(const std::string& interfaceFile, const std::string& name) {
  (void)writeFileAtomically(interfaceFile, name);
}

// Waits for the interface name that the tunnel program `program` reports
// and for its control socket, whose peer must be that program, and returns
// the name. A failure here leaves the program to the caller, which started
// it and ends it.
std::string awaitTunnelProgram(const Settings& settings, pid_t program) {
  const std::string& tunNameFile = settings.tunNameFile;
  waitForFile(tunNameFile, program);
  std::optional<std::string> reported = readUtf8File(tunNameFile);
  if (!reported) throw HelperError::failed("The tunnel process did not start.");
  std::string name = trimWhitespace(*reported);
  if (!isInterfaceName(name)) {
    throw HelperError::failed("The tunnel process reported an unexpected interface name.");
  }
  writeInterfaceFile(settings.interfaceFile, name);
  std::string socket = uapiSocketPath(name);
  waitForFile(socket, program);
  if (!exists(socket)) throw HelperError::failed("The tunnel process did not start.");
  waitForListener(name, program);
  // The interface is the helper's only while the program it started is the
  // one that serves its control socket.
  confirmTunnelProgram(settings, name, program);
  return name;
}

// Gives the running program its peer and key, addresses its interface and
// routes all traffic into it. The program, the interface and the server's
// host route (through the physical gateway) are set up side by side; the
// routes into the tunnel come last, once the tunnel's own packets have their
// way out.
void connectTunnel(const Settings& settings, const std::string& name, const UpRequest& request,
                   const std::string& gateway) {
  const Settings& s = settings;
  runSideBySide(
      [&s, &name, &request] {
        uapiConfigure(name, request.privateKey, s.serverPublicKey, s.presharedKey,
                      s.serverHost + ":" + std::to_string(s.serverPort), s.keepaliveSeconds);
      },
      [&s, &name, &request] {
        configureInterface(name, ipv4Address(s, request.address), ipv6Address(s, request.address),
                           s.mtu);
      },
      [&s, &gateway] { pinServerRoute(s.serverHost, gateway); });
  routeAllTrafficInto(name);
  // The route monitor compares the network with it; not checked, since a
  // missing file only makes the monitor pin the route once more.
  (void)writeFileAtomically(s.gatewayFile, gateway);
}

void bringUp(const Settings& settings, const UpRequest& request) {
  std::string executable = provisionWireguardGo(settings);
  // Opened before the gateway is read, so that the route monitor sees every
  // change after the read, one during this bring-up included.
  platform::UniqueFd routeEvents = openRouteMonitorEvents();
  DefaultRoute physical = currentDefaultRoute();

  // While lockdown is on, every tunnel has the kill switch, so that its end
  // leaves the block in its place.
  const std::optional<LockdownWish> lockdown = lockdownWish(settings);
  const bool killSwitch = request.killSwitch || lockdown;
  // A reconnect with the kill switch never opens a gap: the old tunnel's
  // rules (or lockdown's block) stay until the new tunnel's replace them in
  // one load.
  const bool keepKillSwitch = killSwitch && killSwitchArmed(settings);
  // The old wish goes before anything is torn down: a restart after a crash
  // from here on must not keep a kill switch that this request releases.
  if (!keepKillSwitch) recordKillSwitchWish(settings, false);
  // Whatever ran before goes first, all but the packet filter: its release
  // puts the system's rules back, which touches nothing the new tunnel
  // needs until its own rules are loaded, so it runs beside the start.
  tunnelDown(settings, /*keepKillSwitch=*/true);

  // The release of the kill switch when this tunnel does not keep it, and
  // the user's last word, which a restart honours: a kill switch asked for
  // is not released just because no tunnel is there (a crash during a
  // reconnect, a reboot). After the release, which forgets it.
  const auto settleKillSwitch = [&settings, killSwitch, keepKillSwitch] {
    if (!keepKillSwitch) killSwitchDisarm(settings);
    recordKillSwitchWish(settings, killSwitch);
  };

  pid_t program = 0;
  std::string name;
  try {
    unlink(settings.tunNameFile.c_str());
    program = launchTunnelProgram(settings, executable);
    // The release puts the system's rules back, which touches nothing the
    // new tunnel needs until its own rules are loaded, so it runs beside
    // the program's start. A release that fails stops the start before
    // its next step: no route into the tunnel follows it.
    name = std::get<1>(runSideBySide(settleKillSwitch, [&settings, &request, &physical, program] {
      std::string started = awaitTunnelProgram(settings, program);
      connectTunnel(settings, started, request, physical.gateway);
      return started;
    }));
    saveAndSetDNS(request.resolvers, settings.dnsStateFile);
    if (killSwitch) killSwitchArm(settings, name, request.allowLan);
  } catch (...) {
    // From the spawn on, a failure anywhere tears everything down, whether
    // or not the program reported a name, and ends the program started
    // here by its PID in any case: the teardown does not act on a state
    // directory that changed hands. A request stopped by the shutdown
    // leaves both to the shutdown's own teardown. Under lockdown the
    // teardown puts the block in place of the kill switch, and so does a
    // failed start; a start that failed at its spawn still settles the
    // kill switch as the release beside it would have.
    try {
      if (program != 0) {
        tunnelDown(settings, keepKillSwitch && !lockdown);
      } else if (lockdown) {
        lockdownBlock(settings, lockdown->allowLan);
      } else {
        settleKillSwitch();
      }
    } catch (const std::exception&) {
      // A kill switch that could not be released stays armed and
      // recorded, one that could not be replaced by the block keeps its
      // rules, and a state directory that changed hands is not acted on;
      // the bring-up's own error is the one the user needs.
    }
    if (program != 0 && !stoppedForShutdown()) {
      endLaunchedTunnelProgram(program);
    }
    throw;
  }
  // Only now is the tunnel whole: a restarted helper keeps nothing less.
  // Not checked: without the mark a restart tears the tunnel down, which
  // leaves the Mac as it was before the "up". It holds the DNS set's name,
  // and its time is the tunnel's, for status.
  (void)writeFileAtomically(settings.upCompleteFile, request.dnsFilter);
  clearLastError(settings);
  startRouteMonitor(settings, physical, std::move(routeEvents));
}

}  // namespace

void tunnelUp(const Settings& settings, const UpRequest& request) {
  try {
    bringUp(settings, request);
  } catch (const std::exception& error) {
    recordLastError(settings, error.what());
    throw;
  }
}

}  // namespace quillmere
