// The tunnel program that the helper started, known by its PID and by the
// program it runs, never by a pattern on command lines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace quillmere {

// The PID of the program listening on the interface's control socket, when
// that program runs the helper's copy; none otherwise (no socket, another
// program's socket).
std::optional<pid_t> ownProgramOn(const Settings& settings, const std::string& interfaceName);

// Records the PID of the program on the interface's control socket in the
// state directory. Throws HelperError "The tunnel process did not start."
// when that program does not run the helper's copy.
void recordTunnelProgram(const Settings& settings, const std::string& interfaceName);

// The recorded PID while it still runs the helper's copy.
std::optional<pid_t> recordedTunnelProgram(const Settings& settings);

// Every process that runs the helper's copy, a program that has not yet
// reported its interface or opened its control socket included.
std::vector<pid_t> runningCopies(const Settings& settings);

// Sends SIGTERM to `pid` when it runs the helper's copy, and returns at once;
// stopTunnelProgram then waits for its end.
void askTunnelProgramToEnd(const Settings& settings, pid_t pid);

// Ends a program that runs the helper's copy: SIGTERM, then, when it still
// runs after 2 seconds, SIGKILL; returns once it has gone (or, after
// SIGKILL, at most 1 second later). It is not the helper's child, so its
// end is seen by polling. Never signals a process that runs anything else.
void stopTunnelProgram(const Settings& settings, pid_t pid);

}  // namespace quillmere
