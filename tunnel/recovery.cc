#include "base/errors.h"
#include "base/files.h"
#include "killswitch/killswitch.h"
#include "platform/system_log.h"
#include "tunnel/provision.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_program.h"

namespace quillmere {

namespace {

// A tunnel that the previous run finished and that is still running under
// the helper's copy.
bool finishedTunnelRuns(const Settings& settings) {
  if (!entryExists(settings.upCompleteFile) || !tunnelPresent(settings)) return false;
  std::optional<std::string> name = activeInterface(settings);
  std::optional<pid_t> peer = name ? ownProgramOn(settings, *name) : std::nullopt;
  if (!peer) return false;
  std::optional<pid_t> recorded = recordedTunnelProgram(settings);
  return recorded && *recorded == *peer;
}

bool anythingRecorded(const Settings& settings) {
  for (const std::string* record :
       {&settings.interfaceFile, &settings.tunNameFile, &settings.tunnelPidFile,
        &settings.upCompleteFile, &settings.gatewayFile, &settings.dnsStateFile,
        &settings.pfConfFile, &settings.pfTokenFile}) {
    if (entryExists(*record)) return true;
  }
  return false;
}

// Lockdown blocks before the helper serves, also after a reboot, when pf
// has lost every rule and reference; a block that pf refuses is logged, and
// status says so.
void blockForLockdown(const Settings& settings, const LockdownWish& lockdown) {
  try {
    lockdownBlock(settings, lockdown.allowLan);
  } catch (const std::exception& error) {
    platform::systemLog(std::string("[Quillmere] Lockdown could not block: ") + error.what());
  }
}

}  // namespace

bool recoverAtStartup(const Settings& settings, const std::function<void()>& afterEachStep) {
  try {
    assertTrustedStateDirectory(settings);
  } catch (const HelperError& error) {
    platform::systemLog(std::string("[Quillmere] ") + error.what());
    return false;
  }
  removeLegacyInstall(settings);
  afterEachStep();
  // A restart during an outage (no fresh handshake) keeps the tunnel and
  // its kill switch: only what no finished tunnel explains is stale.
  if (finishedTunnelRuns(settings)) return true;
  // An armed kill switch whose user's last word was an "up" with it stays:
  // after a reboot or a crash during a reconnect, the next "up" or "down"
  // settles it. So does one under lockdown, whose block replaces it below.
  // Any other is stale.
  const std::optional<LockdownWish> lockdown = lockdownWish(settings);
  const bool keepKillSwitch = killSwitchWanted(settings) || lockdown;
  if (killSwitchArmed(settings) && !keepKillSwitch) {
    platform::systemLog("[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.");
  }
  // With no tunnel, a DNS backup still there means the system asks the
  // tunnel's resolvers, in the clear and with no answer: the teardown puts
  // it back as "down" does, keeping what it could not restore.
  if (entryExists(settings.dnsStateFile)) {
    platform::systemLog("[Quillmere] Found DNS override with no tunnel \u2014 restoring it.");
  }
  if (anythingRecorded(settings)) {
    try {
      tunnelDown(settings, keepKillSwitch);
    } catch (const HelperError& error) {
      // A release that fails keeps its record: the next "down" or start
      // retries.
      platform::systemLog(std::string("[Quillmere] ") + error.what());
    }
  }
  afterEachStep();
  if (lockdown) {
    blockForLockdown(settings, *lockdown);
    afterEachStep();
  }
  return false;
}

}  // namespace quillmere
