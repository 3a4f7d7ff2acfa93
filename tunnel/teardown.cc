#include <unistd.h>

#include <exception>

#include "base/runner.h"
#include "base/shutdown.h"
#include "base/tool_paths.h"
#include "killswitch/killswitch.h"
#include "netconfig/dns.h"
#include "netconfig/routes.h"
#include "tunnel/route_monitor.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

// What pkill looks for in the command lines: the running copy's path from the
// state directory's own name on.
std::string tunnelProgramPattern(const Settings& settings) {
  return settings.tunnelProgram.substr(settings.stateDir.rfind('/') + 1);
}

}  // namespace

// Clean-up runs every step whatever happened before; a tool that fails or
// cannot start changes nothing about the steps that follow. A kill switch
// that could not be released is reported once everything else is done.
void tunnelDown(const Settings& settings, bool keepKillSwitch) {
  // First, so that no re-pin follows the teardown; never waited for, since
  // the monitor may itself be waiting for the request lock held here.
  stopRouteMonitor();
  // A request stopped by the shutdown leaves everything to the shutdown's
  // own teardown, which needs the records this one would remove.
  if (stoppedForShutdown()) return;
  // The packet filter, DNS, the server's host route (through the physical
  // gateway) and the tunnel's interface and program are separate parts of
  // the system, each put back by its own steps from its own record, so they
  // are put back side by side; each keeps the order of its own steps.
  const std::optional<std::string> name = activeInterface(settings);
  std::exception_ptr failure;
  try {
    runSideBySide({
        [&settings, keepKillSwitch] {
          if (keepKillSwitch) return;
          try {
            // The user asked for no kill switch, or the shutdown ends all: a
            // restart must retry a release that fails now, not keep the switch.
            recordKillSwitchWish(settings, false);
          } catch (const std::exception&) {
            // The release removes the wish with the rest.
          }
          killSwitchDisarm(settings);
        },
        [&settings] { restoreDNS(settings.dnsStateFile); },
        [&settings, &name] {
          if (name) removeRoutes(settings.serverHost);
        },
        [&settings, &name] {
          if (name) {
            shBestEffort(kIfconfig, {*name, "down"});
            unlink(uapiSocketPath(*name).c_str());
          }
          // Also ends a tunnel program left by a bring-up that failed before
          // it recorded anything.
          shBestEffort(kPkill, {"-f", tunnelProgramPattern(settings)});
        },
    });
  } catch (const std::exception&) {
    // The kill switch's release: its record stays for the next try.
    failure = std::current_exception();
  }
  unlink(settings.interfaceFile.c_str());
  unlink(settings.tunNameFile.c_str());
  unlink(settings.gatewayFile.c_str());
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmere
