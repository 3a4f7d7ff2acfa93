#include "tunnel/route_monitor.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/request_lock.h"
#include "base/runner.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "platform/route_events.h"
#include "platform/system_log.h"
#include "platform/wake_pipe.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

// A network change comes as a burst of messages (a link going down takes
// its addresses and routes with it); the monitor reacts once, this long
// after the last of them.
constexpr auto kQuietPeriod = std::chrono::milliseconds(500);
// How often a refused re-pin is tried again while nothing else happens.
constexpr auto kRetryPeriod = std::chrono::seconds(30);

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
};

enum class Reaction { ended, settled, routeMissing };

std::mutex runningLock;
std::shared_ptr<Monitor> running;

void logLine(const std::string& text) { platform::systemLog("[Quillmere] " + text); }

// The route the helper pinned through `gateway`; a host route the system
// cloned on its own when the server was reached does not count.
bool serverRoutePinned(const std::string& serverHost, const std::string& gateway) {
  try {
    return platform::pinnedRoutePresent(serverHost, gateway);
  } catch (const std::exception&) {
    return false;  // pinning again does no harm
  }
}

// One look at the network, under the request lock so that it never meets a
// request, the startup recovery or the shutdown half-way.
Reaction react(const Monitor& monitor, Follower& follower) {
  std::lock_guard<std::mutex> lock(requestLock());
  const Settings& settings = monitor.settings;
  if (monitor.stopping || !tunnelPresent(settings)) return Reaction::ended;
  DefaultRoute now;
  try {
    now = currentDefaultRoute();
  } catch (const std::exception&) {
    if (stoppedForShutdown()) return Reaction::ended;
    // Offline: nothing to pin to, and the default route's return is a
    // routing message of its own.
    return Reaction::settled;
  }
  if (now.gateway.empty()) return Reaction::settled;
  follower.watch.defaultInterface = now.interfaceName;
  // A new network often has the same router address on another interface.
  const std::string inUse = trimWhitespace(readUtf8File(settings.gatewayFile).value_or(""));
  const bool moved = now.gateway != inUse || (!follower.interfaceInUse.empty() &&
                                              now.interfaceName != follower.interfaceInUse);
  if (!moved && serverRoutePinned(settings.serverHost, now.gateway)) {
    follower.interfaceInUse = now.interfaceName;
    return Reaction::settled;
  }
  try {
    repinServerRoute(settings.serverHost, now.gateway);
  } catch (const std::exception& error) {
    // The shutdown stopped the tool and does the clean-up itself.
    if (stoppedForShutdown()) return Reaction::ended;
    logLine("Network changed: could not pin the server route via " + now.gateway + ": " +
            error.what());
    return Reaction::routeMissing;
  }
  // Not checked: a stale file only makes the next reaction see a move and
  // pin the route once more.
  (void)writeFileAtomically(settings.gatewayFile, now.gateway);
  follower.interfaceInUse = now.interfaceName;
  logLine("Network changed: server route now via " + now.gateway + " (was " + inUse + ").");
  return Reaction::settled;
}

// The tunnel's interface goes when its program ends, teardown or not; the
// next reaction then finds no tunnel and ends the monitor.
bool tunnelGone(const Follower& follower) {
  return !follower.tunnelInterface.empty() && if_nametoindex(follower.tunnelInterface.c_str()) == 0;
}

bool due(const std::optional<Clock::time_point>& at, Clock::time_point now) {
  return at && *at <= now;
}

// poll()'s time-out until the earlier of two deadlines; -1 for none.
int millisecondsUntil(const std::optional<Clock::time_point>& a,
                      const std::optional<Clock::time_point>& b) {
  if (!a && !b) return -1;
  const Clock::time_point at = a && b ? std::min(*a, *b) : a ? *a : *b;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void follow(std::shared_ptr<Monitor> monitor, Follower follower) {
  platform::UniqueFd listener;
  try {
    listener = platform::openRouteEvents();
  } catch (const std::exception& error) {
    logLine(std::string("Cannot follow network changes: ") + error.what());
    monitor->stopping = true;
    return;
  }
  while (!monitor->stopping) {
    pollfd waits[] = {{listener.get(), POLLIN, 0}, {monitor->wake.readEnd.get(), POLLIN, 0}};
    if (poll(waits, 2, millisecondsUntil(follower.reactAt, follower.retryAt)) < 0 &&
        errno != EINTR) {
      break;
    }
    if (monitor->stopping) break;
    if (waits[0].revents != 0 &&
        (platform::drainRouteEvents(listener.get(), follower.watch) || tunnelGone(follower))) {
      follower.reactAt = Clock::now() + kQuietPeriod;
    }
    const Clock::time_point now = Clock::now();
    if (!due(follower.reactAt, now) && !due(follower.retryAt, now)) continue;
    follower.reactAt.reset();
    follower.retryAt.reset();
    const Reaction reaction = react(*monitor, follower);
    if (reaction == Reaction::ended) break;
    if (reaction == Reaction::routeMissing) follower.retryAt = Clock::now() + kRetryPeriod;
  }
  listener.reset();
  monitor->stopping = true;
}

}  // namespace

void startRouteMonitor(const Settings& settings, const std::optional<DefaultRoute>& pinned) {
  std::lock_guard<std::mutex> guard(runningLock);
  if (running && !running->stopping) return;
  auto monitor = std::make_shared<Monitor>(settings);
  const std::string interfaceName = pinned ? pinned->interfaceName : "";
  Follower follower{{settings.serverHost, interfaceName},
                    interfaceName,
                    activeInterface(settings).value_or(""),
                    std::nullopt,
                    std::nullopt};
  if (!pinned) follower.reactAt = Clock::now();
  try {
    monitor->wake = platform::openWakePipe();
    std::thread(follow, monitor, std::move(follower)).detach();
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
