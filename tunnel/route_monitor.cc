#include "tunnel/route_monitor.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/request_lock.h"
#include "base/runner.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "killswitch/killswitch.h"
#include "platform/route_events.h"
#include "platform/system_log.h"
#include "platform/wake_pipe.h"
#include "tunnel/dns_keeper.h"
#include "tunnel/last_error.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

// A network change comes as a burst of messages (a link going down takes
// its addresses and routes with it); the monitor reacts once, this long
// after the last of them.
constexpr auto kQuietPeriod = std::chrono::milliseconds(500);
// How often a refused re-pin is tried again while nothing else happens.
constexpr auto kRetryPeriod = std::chrono::seconds(30);
// How often, at the longest, the kill switch is looked at while armed.
constexpr auto kKillSwitchPeriod = std::chrono::seconds(30);
// How often the tunnel's latest handshake is looked at.
constexpr auto kHandshakePeriod = std::chrono::seconds(10);
// A tunnel that stays without a handshake is revived again at most this
// often, unless a new default route comes.
constexpr auto kReviveBackOff = std::chrono::minutes(1);

struct Monitor {
  explicit Monitor(const Settings& s) : settings(s) {}
  // A copy: the thread may outlive whatever its starter held.
  const Settings settings;
  std::atomic<bool> stopping{false};
  platform::WakePipe wake;
};

// What the monitor thread knows between reactions.
struct Follower {
  platform::RouteWatch watch;
  std::string interfaceInUse;  // "" until a reaction has seen one
  std::string tunnelInterface;
  std::optional<Clock::time_point> reactAt;
  std::optional<Clock::time_point> retryAt;
  std::optional<Clock::time_point> killSwitchAt;
  // The tunnel's revival: the default route the last reaction saw
  // ("gateway%interface", "" offline), whether one arrived that differs,
  // when the handshake is next looked at, when a revival may come again,
  // and whether this episode without a handshake has been logged.
  std::string defaultRouteSeen{};
  bool newDefaultRoute = false;
  std::optional<Clock::time_point> handshakeAt{};
  std::optional<Clock::time_point> reviveAllowedAt{};
  bool episodeLogged = false;
  // Offline, the server is held unreachable until a route to it is pinned.
  bool serverHeld = false;
  // The DNS override, looked at after each reaction and every
  // kDnsLookPeriod.
  DnsKeeper dns{};
  std::optional<Clock::time_point> dnsAt{};
};

enum class Reaction { ended, settled, routeMissing };

std::mutex runningLock;
std::shared_ptr<Monitor> running;

void logLine(const std::string& text) { platform::systemLog("[Quillmere] " + text); }

// A failure of the monitor: logged where it always was, and kept as the
// last error that status tells.
void logFailure(const Settings& settings, const std::string& text) {
  logLine(text);
  recordLastError(settings, text);
}

// The route the helper pinned through `gateway`; a host route the system
// cloned on its own when the server was reached does not count.
bool serverRoutePinned(const std::string& serverHost, const std::string& gateway) {
  try {
    return platform::pinnedRoutePresent(serverHost, gateway);
  } catch (const std::exception&) {
    return false;  // pinning again does no harm
  }
}

// Someone else's ruleset, a flush or a disabled pf would let traffic out
// while the record says armed: the kill switch is armed again, as from
// disarmed. Under the request lock, with a tunnel present.
void keepKillSwitch(const Settings& settings) {
  if (!killSwitchArmed(settings)) return;
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return;
  try {
    if (killSwitchRearmIfReplaced(settings, *name)) {
      logLine("Kill switch rules were replaced; re-armed.");
    }
  } catch (const std::exception& error) {
    logFailure(settings,
               std::string("Kill switch rules were replaced; re-arming failed: ") + error.what());
  }
}

// Every service on the tunnel's resolvers (tunnel/dns_keeper.h). Under the
// request lock; the next look comes a period later.
// The shutdown's stop passes through to the monitor's loop; its teardown
// restores DNS.
Reaction keepDns(const Monitor& monitor, Follower& follower) {
  follower.dnsAt = Clock::now() + kDnsLookPeriod;
  keepDnsOverride(monitor.settings, follower.dns, Clock::now());
  return Reaction::settled;
}

Reaction reactLocked(const Monitor& monitor, Follower& follower);

// Offline, the pinned route usually went with its link; the tunnel program's
// packets to the server would then loop through the tunnel itself. A route
// that is still there is left to serve.
void holdServerWhileOffline(const Settings& settings, Follower& follower) {
  if (follower.serverHeld) return;
  const std::string inUse = trimWhitespace(readUtf8File(settings.gatewayFile).value_or(""));
  if (!inUse.empty() && serverRoutePinned(settings.serverHost, inUse)) return;
  try {
    holdServerUnreachable(settings.serverHost);
    follower.serverHeld = true;
  } catch (const std::exception& error) {
    logFailure(settings,
               std::string("Network lost: could not hold the server's route: ") + error.what());
  }
}

// One look at the network, then at the kill switch and DNS, under the
// request lock so that it never meets a request, the startup recovery or
// the shutdown half-way.
Reaction react(const Monitor& monitor, Follower& follower) {
  std::lock_guard<std::mutex> lock(requestLock());
  const Reaction reaction = reactLocked(monitor, follower);
  if (reaction == Reaction::ended) return reaction;
  keepKillSwitch(monitor.settings);
  return keepDns(monitor, follower) == Reaction::ended ? Reaction::ended : reaction;
}

// The periodic look at DNS alone. The bring-up's mark, which the teardown
// removes, says whether there is an override to keep: asking the tunnel as
// well would add a tool run to every look, and a tunnel that died keeps
// its override until "down" anyway (its end reaches the monitor as a
// routing message).
Reaction lookAtDns(const Monitor& monitor, Follower& follower) {
  std::lock_guard<std::mutex> lock(requestLock());
  if (monitor.stopping) return Reaction::ended;
  return keepDns(monitor, follower);
}

// The periodic look at the kill switch alone; without it armed, nothing to
// look at.
Reaction lookAtKillSwitch(const Monitor& monitor) {
  std::lock_guard<std::mutex> lock(requestLock());
  if (monitor.stopping) return Reaction::ended;
  if (!killSwitchArmed(monitor.settings)) return Reaction::settled;
  if (!tunnelPresent(monitor.settings)) return Reaction::ended;
  keepKillSwitch(monitor.settings);
  return Reaction::settled;
}

Reaction reactLocked(const Monitor& monitor, Follower& follower) {
  const Settings& settings = monitor.settings;
  if (monitor.stopping || !tunnelPresent(settings)) return Reaction::ended;
  DefaultRoute now;
  try {
    now = currentDefaultRoute();
  } catch (const std::exception&) {
    // Offline: nothing to pin to, and the default route's return is a
    // routing message of its own.
    follower.defaultRouteSeen.clear();
    holdServerWhileOffline(settings, follower);
    return Reaction::settled;
  }
  const std::string route = now.gateway.empty() ? "" : now.gateway + "%" + now.interfaceName;
  if (route != follower.defaultRouteSeen && !route.empty()) follower.newDefaultRoute = true;
  follower.defaultRouteSeen = route;
  if (now.gateway.empty()) return Reaction::settled;
  follower.watch.defaultInterface = now.interfaceName;
  // A new network often has the same router address on another interface.
  const std::string inUse = trimWhitespace(readUtf8File(settings.gatewayFile).value_or(""));
  const bool moved = now.gateway != inUse || (!follower.interfaceInUse.empty() &&
                                              now.interfaceName != follower.interfaceInUse);
  if (!moved && serverRoutePinned(settings.serverHost, now.gateway)) {
    follower.interfaceInUse = now.interfaceName;
    follower.serverHeld = false;
    return Reaction::settled;
  }
  try {
    repinServerRoute(settings.serverHost, now.gateway);
  } catch (const std::exception& error) {
    logFailure(settings, "Network changed: could not pin the server route via " + now.gateway +
                             ": " + error.what());
    return Reaction::routeMissing;
  }
  // Not checked: a stale file only makes the next reaction see a move and
  // pin the route once more.
  (void)writeFileAtomically(settings.gatewayFile, now.gateway);
  follower.interfaceInUse = now.interfaceName;
  follower.serverHeld = false;
  // A route that had to be pinned again means a network that came or
  // changed, even through the same gateway: a tunnel without a handshake is
  // revived at once.
  follower.newDefaultRoute = true;
  logLine("Network changed: server route now via " + now.gateway + " (was " + inUse + ").");
  return Reaction::settled;
}

// Revives a tunnel that has gone without a handshake for longer than the
// settings allow while the Mac has a default route of its own (after sleep,
// an outage, or a change of the server's path): the server's route pinned
// again through the gateway of the moment, then a handshake started at
// once. Once per back-off, or at once when a new default route came; one
// log line per episode, which a fresh handshake ends. Under the request
// lock.
Reaction reviveIfSilentLocked(const Monitor& monitor, Follower& follower) {
  const Settings& settings = monitor.settings;
  if (monitor.stopping) return Reaction::ended;
  const bool newDefaultRoute = std::exchange(follower.newDefaultRoute, false);
  std::optional<int64_t> silence = secondsWithoutHandshake(settings, std::time(nullptr));
  if (!silence) return Reaction::ended;
  if (*silence <= settings.reviveAfterSeconds) {
    follower.episodeLogged = false;
    follower.reviveAllowedAt.reset();
    return Reaction::settled;
  }
  if (!newDefaultRoute && follower.reviveAllowedAt && Clock::now() < *follower.reviveAllowedAt) {
    return Reaction::settled;
  }
  DefaultRoute route;
  try {
    route = currentDefaultRoute();
  } catch (const std::exception&) {
    return Reaction::settled;  // offline
  }
  std::optional<std::string> name = activeInterface(settings);
  if (!name) return Reaction::ended;
  if (route.gateway.empty() || route.interfaceName == *name) return Reaction::settled;
  follower.reviveAllowedAt = Clock::now() + kReviveBackOff;
  try {
    repinServerRoute(settings.serverHost, route.gateway);
    (void)writeFileAtomically(settings.gatewayFile, route.gateway);
    uapiRestartHandshake(*name, settings.serverPublicKey, settings.keepaliveSeconds);
  } catch (const std::exception& error) {
    // Tried again after the back-off; the user sees why meanwhile.
    recordLastError(settings, std::string("Reviving the tunnel failed: ") + error.what());
    return Reaction::settled;
  }
  follower.interfaceInUse = route.interfaceName;
  follower.serverHeld = false;
  if (!follower.episodeLogged) {
    logLine("No handshake for " + std::to_string(*silence) +
            " s; re-pinned the server's route and restarted the handshake.");
    follower.episodeLogged = true;
  }
  return Reaction::settled;
}

Reaction reviveIfSilent(const Monitor& monitor, Follower& follower) {
  std::lock_guard<std::mutex> lock(requestLock());
  return reviveIfSilentLocked(monitor, follower);
}

// The tunnel's interface goes when its program ends, teardown or not; the
// next reaction then finds no tunnel and ends the monitor.
bool tunnelGone(const Follower& follower) {
  return !follower.tunnelInterface.empty() && if_nametoindex(follower.tunnelInterface.c_str()) == 0;
}

bool due(const std::optional<Clock::time_point>& at, Clock::time_point now) {
  return at && *at <= now;
}

// poll()'s time-out until the earliest of the deadlines; -1 for none.
int millisecondsUntil(std::initializer_list<std::optional<Clock::time_point>> deadlines) {
  std::optional<Clock::time_point> at;
  for (const auto& deadline : deadlines) {
    if (deadline && (!at || *deadline < *at)) at = deadline;
  }
  if (!at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void follow(std::shared_ptr<Monitor> monitor, Follower follower, platform::UniqueFd listener) {
  if (!listener) {
    try {
      listener = platform::openRouteEvents();
    } catch (const std::exception& error) {
      logLine(std::string("Cannot follow network changes: ") + error.what());
      monitor->stopping = true;
      return;
    }
  }
  follower.killSwitchAt = Clock::now() + kKillSwitchPeriod;
  follower.handshakeAt = Clock::now() + kHandshakePeriod;
  follower.dnsAt = Clock::now() + kDnsLookPeriod;
  try {
    while (!monitor->stopping) {
      pollfd waits[] = {{listener.get(), POLLIN, 0}, {monitor->wake.readEnd.get(), POLLIN, 0}};
      if (poll(waits, 2,
               millisecondsUntil({follower.reactAt, follower.retryAt, follower.killSwitchAt,
                                  follower.handshakeAt, follower.dnsAt})) < 0 &&
          errno != EINTR) {
        break;
      }
      if (monitor->stopping) break;
      if (waits[0].revents != 0 &&
          (platform::drainRouteEvents(listener.get(), follower.watch) || tunnelGone(follower))) {
        follower.reactAt = Clock::now() + kQuietPeriod;
      }
      const Clock::time_point now = Clock::now();
      if (due(follower.handshakeAt, now)) {
        follower.handshakeAt = now + kHandshakePeriod;
        if (reviveIfSilent(*monitor, follower) == Reaction::ended) break;
      }
      if (!due(follower.reactAt, now) && !due(follower.retryAt, now)) {
        if (due(follower.dnsAt, now) && lookAtDns(*monitor, follower) == Reaction::ended) break;
        if (!due(follower.killSwitchAt, now)) continue;
        follower.killSwitchAt = now + kKillSwitchPeriod;
        if (lookAtKillSwitch(*monitor) == Reaction::ended) break;
        continue;
      }
      follower.reactAt.reset();
      follower.retryAt.reset();
      const Reaction reaction = react(*monitor, follower);
      if (reaction == Reaction::ended) break;
      // A new default route may be what a dead tunnel waited for.
      if (follower.newDefaultRoute && reviveIfSilent(*monitor, follower) == Reaction::ended) break;
      follower.killSwitchAt = Clock::now() + kKillSwitchPeriod;
      if (reaction == Reaction::routeMissing) follower.retryAt = Clock::now() + kRetryPeriod;
    }
  } catch (const ToolRunsStopped&) {
    // The shutdown stopped a tool run here; it does the clean-up itself.
  }
  listener.reset();
  monitor->stopping = true;
}

}  // namespace

platform::UniqueFd openRouteMonitorEvents() {
  try {
    return platform::openRouteEvents();
  } catch (const std::exception&) {
    return {};  // the monitor tries again, and logs a refusal
  }
}

void startRouteMonitor(const Settings& settings, const std::optional<DefaultRoute>& pinned,
                       platform::UniqueFd events) {
  std::lock_guard<std::mutex> guard(runningLock);
  if (running && !running->stopping) return;
  auto monitor = std::make_shared<Monitor>(settings);
  const std::string interfaceName = pinned ? pinned->interfaceName : "";
  Follower follower{{settings.serverHost, interfaceName},
                    interfaceName,
                    activeInterface(settings).value_or(""),
                    std::nullopt,
                    std::nullopt,
                    std::nullopt};
  if (pinned) follower.defaultRouteSeen = pinned->gateway + "%" + pinned->interfaceName;
  // The gateway was read before the monitor's first message could come:
  // one look compares it with the network of the moment.
  follower.reactAt = Clock::now();
  try {
    monitor->wake = platform::openWakePipe();
    std::thread(follow, monitor, std::move(follower), std::move(events)).detach();
  } catch (const std::exception& error) {
    logLine(std::string("Cannot follow network changes: ") + error.what());
    return;
  }
  running = std::move(monitor);
}

void stopRouteMonitor() {
  std::shared_ptr<Monitor> monitor;
  {
    std::lock_guard<std::mutex> guard(runningLock);
    monitor.swap(running);
  }
  if (!monitor) return;
  monitor->stopping = true;
  // The thread may sit in poll() with no deadline.
  const char wakeUp = 1;
  (void)!write(monitor->wake.writeEnd.get(), &wakeUp, 1);
}

}  // namespace quillmere
