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
  return TunnelStatus{tunnelRecord().connected, tunnelRecord().armed};
}

void tunnelDown(const Settings&, bool) { tunnelRecord().calls.push_back("tunnelDown"); }

void removeLegacyInstall(const Settings&) { tunnelRecord().calls.push_back("removeLegacyInstall"); }

}  // namespace quillmere
