// The tunnel's life as the control protocol and startup see it.
#pragma once

#include <string>

#include "base/settings.h"
#include "tunnel/up_request.h"

namespace quillmere {

// Provisions the tunnel program, starts and configures it with the request's
// key, addresses the interface, routes all traffic into it, overrides DNS
// with the request's resolvers and, when asked, arms the kill switch. On a
// failure after the program started, tears everything down before the
// error passes on; a kill switch armed before the request and asked for
// again stays armed throughout, failure or not.
void tunnelUp(const Settings& settings, const UpRequest& request);

struct TunnelStatus {
  // Whether the recorded interface carries a tunnel address and its peer has
  // completed a handshake, read from the live system.
  bool connected;
  // Whether the kill switch is armed and in force: the helper's record and
  // pf, enabled with the kill switch's rules.
  bool killSwitchArmed;
};

// Reads both, side by side; never fails.
TunnelStatus tunnelStatus(const Settings& settings);

// Whether a tunnel is there, connected or not: a recorded interface that
// carries a tunnel address and whose tunnel program answers its control
// socket. No handshake is required.
bool tunnelPresent(const Settings& settings);

// Undoes everything a bring-up may have done, each step whatever the others
// did. With `keepKillSwitch` an armed kill switch stays in force (a
// reconnect, or a failed one: the user asked for protection and had it);
// without, the user's wish for it is forgotten and it is released. Throws
// only the kill switch's release error, after every other step.
void tunnelDown(const Settings& settings, bool keepKillSwitch = false);

// Removes an older installation's daemon and program, and its tunnel.
void removeLegacyInstall(const Settings& settings);

// Puts right what an earlier run left, before the helper serves: removes an
// older installation, then releases a kill switch that no tunnel is there
// for (a restart during an outage, with the tunnel program running and no
// fresh handshake, keeps it, as does one the user's last word asked for). Returns whether a tunnel
// is present: the caller then starts the route monitor (tunnel/route_monitor.h) to follow it, once
// its own signal handling is set up for the monitor's thread.
[[nodiscard]] bool recoverAtStartup(const Settings& settings);

}  // namespace quillmere
