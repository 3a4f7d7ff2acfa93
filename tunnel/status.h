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

// The age at `now` of a handshake at `lastHandshake` (seconds since the
// epoch, as the UAPI reports it; 0 or none for never). A handshake time in
// the future is 0 seconds old.
std::optional<int64_t> handshakeAge(std::optional<int64_t> lastHandshake, int64_t now);

// The DNS set a finished bring-up chose, as its mark names it; none before
// the bring-up has finished.
std::optional<std::string> chosenDnsSet(const Settings& settings);

// Whether such a handshake is at most 180 seconds old at `now`.
bool handshakeIsFresh(std::optional<int64_t> lastHandshake, int64_t now);

// How long a present tunnel (tunnelPresent) has gone without a handshake at
// `now`: the latest handshake's age or, for one that never completed a
// handshake, the age of its bring-up. None when no tunnel is present.
std::optional<int64_t> secondsWithoutHandshake(const Settings& settings, int64_t now);

}  // namespace quillmere
