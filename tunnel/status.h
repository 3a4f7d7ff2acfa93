// What the live system shows of the tunnel: the recorded interface, the
// tunnel address on it, and whether its handshake still stands for a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace quillmere {

// The interface name that a bring-up recorded in the state directory when
// it is a well-formed utun name, none otherwise.
std::optional<std::string> activeInterface(const Settings& settings);

// The name that the tunnel program reported in its name file, by the same
// rule: the interface of a program whose start was cut short before the
// helper recorded it.
std::optional<std::string> reportedInterface(const Settings& settings);

// Whether `ifconfig <interface>` output shows an address in the tunnel network.
bool showsTunnelAddress(const Settings& settings, std::string_view ifconfigOutput);

// WireGuard refuses a session this long after its handshake; with the
// keepalive a live tunnel handshakes again about every two minutes.
inline constexpr int64_t kSessionLifetimeSeconds = 180;

// Whether a handshake at `lastHandshake` (seconds since the epoch, as the
// UAPI reports it; 0 or none for never) is at most 180 seconds old at `now`.
// A handshake time in the future counts as fresh.
bool handshakeIsFresh(std::optional<int64_t> lastHandshake, int64_t now);

}  // namespace quillmere
