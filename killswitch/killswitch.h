// Arming, releasing and state of the packet-filter kill switch. The ruleset
// file in the state directory is the record of being armed; pf itself says
// whether the switch is in force.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace quillmere {

// Writes the ruleset for `interfaceName` and the server, then arms it in
// two runs of pfctl: `-E -f FILE` loads it and takes a new enable
// reference, recorded (one recorded earlier is released after it, so pf
// stays enabled through a reconnect), and `-F states` ends every flow that
// began before, a reconnect's included. Throws HelperError naming the step
// that failed with pf's output: a refused load gives back the reference its
// run took; what was done otherwise stays for the teardown.
void killSwitchArm(const Settings& settings, const std::string& interfaceName);

// Forgets the user's wish for the kill switch, puts the system's rules back,
// then releases the enable reference and removes both files. When the
// system's rules cannot be put back while armed, keeps both files (pf still
// blocks, and the record says so) and throws HelperError "The kill switch
// could not be released: <output>"; the next release, or a restart, tries
// again.
void killSwitchDisarm(const Settings& settings);

// The enable reference that `pfctl -E` output gives on its last "Token :" line.
std::optional<std::string> parseEnableToken(std::string_view output);

// Whether the ruleset file is there: armed as far as the helper's record
// goes, whatever pf does now.
bool killSwitchArmed(const Settings& settings);

// What pf says, read from `pfctl -s info` and `pfctl -s rules`.
struct PfView {
  bool enabled = false;
  bool killSwitchRules = false;  // the kill switch's ruleset is the one loaded
};
PfView readPf(const Settings& settings);
bool pfInfoShowsEnabled(std::string_view info);
bool pfRulesAreKillSwitch(std::string_view rules, const Settings& settings);

// Armed and in force: the record exists and pf is enabled with the kill
// switch's rules. Never fails; a pf that cannot be asked counts as not.
bool killSwitchInForce(const Settings& settings);

// For a present tunnel on `interfaceName`: when the record exists but pf no
// longer enforces the ruleset (flushed, replaced, disabled), arms again as
// from disarmed and returns true. Throws as killSwitchArm does.
bool killSwitchRearmIfReplaced(const Settings& settings, const std::string& interfaceName);

// The user's last word on the kill switch: an "up" with it (true), or a
// "down" or an "up" without it (false). Throws HelperError when it cannot
// be recorded.
void recordKillSwitchWish(const Settings& settings, bool wanted);
bool killSwitchWanted(const Settings& settings);

}  // namespace quillmere
