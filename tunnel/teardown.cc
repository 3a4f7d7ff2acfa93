#include <unistd.h>

#include <exception>
#include <vector>

#include "base/runner.h"
#include "base/shutdown.h"
#include "base/tool_paths.h"
#include "killswitch/killswitch.h"
#include "netconfig/dns.h"
#include "netconfig/routes.h"
#include "tunnel/last_error.h"
#include "tunnel/provision.h"
#include "tunnel/route_monitor.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_program.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

void addOnce(std::vector<pid_t>& programs, pid_t pid) {
  for (pid_t known : programs) {
    if (known == pid) return;
  }
  programs.push_back(pid);
}

// What of the tunnel is the helper's own, found before anything is undone.
struct OwnTunnel {
  // The programs to end: the recorded one, any tunnel program of the
  // helper's (root's, running the copy) on a recorded or reported interface,
  // and any other, such as one whose start was cut short before it reported
  // anything.
  std::vector<pid_t> programs;
  // The recorded interface, while the recorded program holds its control
  // socket: a name alone may be another program's interface by now, and the
  // tunnel's addresses are common ones.
  std::optional<std::string> interface;
  // The reported interface, while a program of the copy holds its socket.
  std::optional<std::string> reported;
};

OwnTunnel findOwnTunnel(const Settings& settings) {
  OwnTunnel own;
  std::optional<pid_t> recorded = recordedTunnelProgram(settings);
  if (recorded) own.programs.push_back(*recorded);
  if (std::optional<std::string> name = activeInterface(settings)) {
    std::optional<pid_t> peer = ownProgramOn(settings, *name);
    if (peer) addOnce(own.programs, *peer);
    if (peer && (!recorded || *peer == *recorded)) own.interface = name;
  }
  if (std::optional<std::string> reported = reportedInterface(settings)) {
    if (std::optional<pid_t> peer = ownProgramOn(settings, *reported)) {
      addOnce(own.programs, *peer);
      own.reported = reported;
    }
  }
  for (pid_t pid : runningCopies(settings)) addOnce(own.programs, pid);
  return own;
}

// The shutdown bounds each tool at one second; the DNS restore runs a write
// and its read-back per service, one service after another, each a slow
// run on a loaded Mac, and a restore cut
// short leaves the system asking the tunnel's resolvers after the tunnel
// is gone. Its runs share this instead, well inside the shutdown's bound.
constexpr std::chrono::seconds kShutdownDnsRestoreBudget{5};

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
  // Every record below steers what root does next: from a directory that
  // others can change, none is read.
  assertTrustedStateDirectory(settings);
  // From here on the tunnel counts as half-built, whatever stops this.
  unlink(settings.upCompleteFile.c_str());
  const OwnTunnel own = findOwnTunnel(settings);
  // The packet filter, DNS, the server's host route (through the physical
  // gateway) and the tunnel's interface and program are separate parts of
  // the system, each put back by its own steps from its own record, so they
  // are put back side by side; each keeps the order of its own steps.
  // The release of the kill switch (or lockdown's block) is the one step
  // that fails; its failure comes back as its result, so that the other
  // parts are put back all the same, and is reported once they are.
  const auto [failure, dns, route, program] = runSideBySide(
      [&settings, keepKillSwitch]() -> std::exception_ptr {
        if (keepKillSwitch) return nullptr;
        try {
          // While lockdown is on, its block takes the kill switch's place
          // in one load, as a reconnect's rules do.
          if (std::optional<LockdownWish> lockdown = lockdownWish(settings)) {
            lockdownBlock(settings, lockdown->allowLan);
          } else {
            killSwitchDisarm(settings);
          }
        } catch (const std::exception& error) {
          // The record stays for the next try.
          recordLastError(settings, error.what());
          return std::current_exception();
        }
        return nullptr;
      },
      [&settings] {
        ShutdownToolBudget budget(kShutdownDnsRestoreBudget);
        restoreDNS(settings.dnsStateFile);
      },
      [&settings, &own] {
        if (own.interface) removeServerRoute(settings.serverHost);
      },
      [&settings, &own] {
        // A program takes a while to end: it is asked first, and its
        // interface is taken down meanwhile. On macOS the interface and
        // its routes go only when the program has exited: the teardown
        // answers after that.
        askTunnelProgramsToEnd(settings, own.programs);
        if (own.interface) runToolBestEffort(kIfconfig, {*own.interface, "down"});
        stopTunnelPrograms(settings, own.programs);
        // A program ended by SIGKILL leaves its socket file behind.
        if (own.interface) unlink(uapiSocketPath(*own.interface).c_str());
        if (own.reported) unlink(uapiSocketPath(*own.reported).c_str());
      });
  unlink(settings.interfaceFile.c_str());
  unlink(settings.tunNameFile.c_str());
  unlink(settings.tunnelPidFile.c_str());
  unlink(settings.gatewayFile.c_str());
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmere
