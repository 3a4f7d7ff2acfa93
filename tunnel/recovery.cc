#include "killswitch/killswitch.h"
#include "tunnel/tunnel.h"

namespace quillmere {

bool recoverAtStartup(const Settings& settings) {
  removeLegacyInstall(settings);
  // Only a kill switch with no tunnel is stale: a tunnel program that still
  // answers, with or without a fresh handshake, is one that the client
  // expects to protect it.
  const bool present = tunnelPresent(settings);
  killSwitchRecoverIfStale(settings, present);
  return present;
}

}  // namespace quillmere
