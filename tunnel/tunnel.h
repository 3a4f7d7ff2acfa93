// The tunnel's life as the control protocol and startup see it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/settings.h"
#include "tunnel/last_error.h"
#include "tunnel/up_request.h"

namespace quillmere {

// Provisions the tunnel program, starts and configures it with the request's
// key, addresses the interface, routes all traffic into it, overrides DNS
// with the request's resolvers and, when asked, arms the kill switch. On a
// failure after the program started, tears everything down before the
// error passes on; a kill switch armed before the request and asked for
// again stays armed throughout, failure or not.
void tunnelUp(const Settings& settings, const UpRequest& request);

// What status tells of a recorded tunnel, whatever its state; each figure
// is none when its source does not say (the program does not answer, a
// record is missing).
struct TunnelHealth {
  std::string interfaceName;            // the recorded interface
  std::optional<std::string> endpoint;  // the peer's, as the tunnel program reports it
  std::optional<std::string> gateway;   // the one the server's host route is pinned through
  std::optional<int64_t> handshakeAge;  // seconds since the latest handshake
  std::optional<uint64_t> rxBytes;
  std::optional<uint64_t> txBytes;
  std::optional<std::string> dns;    // the DNS set's name that the "up" chose
  std::optional<std::string> since;  // when the bring-up finished, UTC ISO 8601
};

struct TunnelStatus {
  // Whether the recorded interface carries a tunnel address and its peer has
  // completed a handshake, read from the live system.
  bool connected;
  // Whether the kill switch is armed and in force: the helper's record and
  // pf, enabled with the kill switch's rules.
  bool killSwitchInForce;
  // While an interface is recorded.
  std::optional<TunnelHealth> health = std::nullopt;
  std::optional<LastError> lastError = std::nullopt;
  // Whether lockdown is on: the user's wish, which blocks while no tunnel is
  // up (killSwitchArmed says whether pf enforces the block).
  bool lockdown = false;
  // Whether the rules pf enforces pass the local networks.
  bool allowLan = false;
};

// Reads them all, the pf checks side by side with the tunnel's. Throws
// HelperError::insecure when the state directory is not root's alone; never
// fails otherwise.
TunnelStatus tunnelStatus(const Settings& settings);

// Whether a tunnel is there, connected or not: a recorded interface that
// carries a tunnel address and whose tunnel program answers its control
// socket. No handshake is required.
bool tunnelPresent(const Settings& settings);

// Undoes everything a bring-up may have done, each step whatever the others
// did. Ends only programs that run the helper's copy, found by PID, and acts
// on the recorded interface only while such a program holds its control
// socket. With `keepKillSwitch` an armed kill switch stays in force (a
// reconnect, or a failed one: the user asked for protection and had it);
// without, the user's wish for it is forgotten and it is released. Throws
// HelperError::insecure, before it reads or changes anything, when the state
// directory is not root's alone, and the kill switch's release error after
// every other step; never fails otherwise.
void tunnelDown(const Settings& settings, bool keepKillSwitch = false);

// The most descriptors tunnelDown has open at once beyond those open before
// it: the control socket keeps this many free for the shutdown's teardown.
// Measured by the teardown's tests, which fail when it needs more: its four
// parts run side by side, each holding a tool's pipe (or a state file and
// its temporary copy) at the same time.
inline constexpr uint64_t kTeardownDescriptorNeed = 8;

// Turns lockdown on or off, the wish recorded before pf is touched. On:
// with no tunnel, lockdown's blocking ruleset goes in force; a present tunnel
// keeps its kill switch, or has it armed now (a tunnel that ends must leave
// the block). Off: the wish is forgotten first, then, with no tunnel, the
// block is released as "down" releases the kill switch, checked; a present
// tunnel keeps its kill switch until its "down". Throws HelperError::insecure
// when the state directory is not root's alone, and pf's refusals as
// killSwitchArm and killSwitchDisarm do; a wish recorded stays, so that the
// next "down", failed "up" or start blocks.
void tunnelLockdown(const Settings& settings, bool enabled, bool allowLan);

// Removes an older installation's daemon and program, and its tunnel.
void removeLegacyInstall(const Settings& settings);

// Puts right what an earlier run left, before the helper serves: removes an
// older installation, then keeps a tunnel only when a bring-up finished it
// and the helper's copy still runs it on the recorded interface (a restart
// during an outage, with no fresh handshake, keeps it); anything less is
// torn down, a stale kill switch and a DNS override each with a log line,
// except a kill switch the user's last word asked for (after a reboot or a
// crash during a reconnect, the next "up" or "down" settles it). Each step
// runs whole; `afterEachStep` runs after each (the caller carries out a stop
// asked for meanwhile). An untrusted state directory is logged and left
// alone. Returns whether a tunnel is kept: the caller then starts the route
// monitor (tunnel/route_monitor.h) to follow it, once its own signal
// handling is set up for the monitor's thread.
[[nodiscard]] bool recoverAtStartup(const Settings& settings,
                                    const std::function<void()>& afterEachStep);

}  // namespace quillmere
