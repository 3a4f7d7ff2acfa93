// The last failure of "up", "down" or the route monitor, which status tells
// the client: a root-only file in the state directory, so that it survives
// a restart, removed by the next successful "up".
#pragma once

#include <optional>
#include <string>

#include "base/settings.h"

namespace quillmere {

struct LastError {
  std::string text;  // what the user was told, or the monitor logged
  std::string at;    // when, in UTC ISO 8601
  bool operator==(const LastError&) const = default;
};

// Keeps `text` with the time of now. Never fails: a record that cannot be
// written (no state directory yet, one that others can change) is left out,
// since the failure itself has already reached the user or the log.
void recordLastError(const Settings& settings, const std::string& text);

// Forgets the record; a successful "up".
void clearLastError(const Settings& settings);

// The record, none when there is none or it is not one.
std::optional<LastError> lastError(const Settings& settings);

}  // namespace quillmere
