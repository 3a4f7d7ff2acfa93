// Follows the network under a present tunnel: when the default gateway, the
// interface that carries it or the server's host route changes, pins the
// server's host route again through the gateway of the moment, so that a
// laptop moving between networks keeps its tunnel.
#pragma once

#include <optional>

#include "base/settings.h"
#include "netconfig/routes.h"
#include "platform/unique_fd.h"

namespace quillmere {

// The routing messages a monitor will read, opened by a bring-up before it
// reads the default gateway: a change from that moment on waits there for
// the monitor. Empty when the system refuses; the monitor then opens its
// own, and its first look still sees the change.
platform::UniqueFd openRouteMonitorEvents();

// Starts the monitor on a thread of its own unless one runs. `pinned` is
// the default route through which a bring-up has pinned the server's route,
// and `events` the listener it opened before it read that route. Either
// way the monitor looks at the network once as it starts: a change during
// the bring-up, or while no helper ran, is followed at once.
void startRouteMonitor(const Settings& settings,
                       const std::optional<DefaultRoute>& pinned = std::nullopt,
                       platform::UniqueFd events = {});

// Tells the monitor to end and returns at once, never waiting for it: its
// thread wakes and ends, and a reaction that waits for the request lock
// ends as soon as it holds it. Safe to call with the request lock held.
void stopRouteMonitor();

}  // namespace quillmere
