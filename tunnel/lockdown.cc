#include "killswitch/killswitch.h"
#include "tunnel/provision.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"

namespace quillmere {

void tunnelLockdown(const Settings& settings, bool enabled, bool allowLan) {
  assertTrustedStateDirectory(settings);
  if (!enabled) {
    // The wish goes first: a release that fails now is retried by the next
    // "down" or start, not kept.
    recordLockdownWish(settings, std::nullopt);
    if (!tunnelPresent(settings)) killSwitchDisarm(settings);
    return;
  }
  // Lockdown may be the first thing a fresh installation is asked for.
  createRootDirectories(settings.stateDir);
  recordLockdownWish(settings, LockdownWish{allowLan});
  std::optional<std::string> name = activeInterface(settings);
  if (name && tunnelPresent(settings)) {
    if (killSwitchArmed(settings)) return;
    recordKillSwitchWish(settings, true);
    killSwitchArm(settings, *name, allowLan);
    return;
  }
  lockdownBlock(settings, allowLan);
}

}  // namespace quillmere
