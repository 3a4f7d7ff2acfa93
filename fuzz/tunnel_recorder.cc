#include "fuzz/tunnel_recorder.h"

#include "tunnel/tunnel.h"

namespace quillmere {

TunnelRecord& tunnelRecord() {
  static TunnelRecord record;
  return record;
}

void tunnelUp(const Settings&, const UpRequest& request) {
  tunnelRecord().calls.push_back("tunnelUp");
  tunnelRecord().up = request;
}

TunnelStatus tunnelStatus(const Settings&) {
  tunnelRecord().calls.push_back("tunnelStatus");
  TunnelStatus status{tunnelRecord().connected, tunnelRecord().armed};
  status.lockdown = tunnelRecord().lockdownOn;
  status.allowLan = tunnelRecord().lanPassed;
  return status;
}

void tunnelDown(const Settings&, bool) { tunnelRecord().calls.push_back("tunnelDown"); }

void tunnelLockdown(const Settings&, bool enabled, bool allowLan) {
  tunnelRecord().calls.push_back("tunnelLockdown");
  tunnelRecord().lockdown = {enabled, allowLan};
}

void removeLegacyInstall(const Settings&) { tunnelRecord().calls.push_back("removeLegacyInstall"); }

}  // namespace quillmere
