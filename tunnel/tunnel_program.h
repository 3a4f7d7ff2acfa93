// The tunnel program that the helper started, known by its PID and by the
// program it runs, never by a pattern on command lines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace quillmere {

// Whether the live process `pid` counts as a tunnel program of the
// helper's: it runs as root, real and effective user alike (any user can
// start a copy of a program, or name one in argv[0]), the helper's copy
// (or, on a Linux test deployment, the settings' launcher with the copy's
// path as argv[0]).
bool isTunnelProgram(const Settings& settings, pid_t pid);

// The PID of the program listening on the interface's control socket, when
// it is a tunnel program of the helper's; none otherwise (no socket,
// another program's socket).
std::optional<pid_t> ownProgramOn(const Settings& settings, const std::string& interfaceName);

// Starts `executable`, the helper's copy, for a new utun in the foreground
// (WG_PROCESS_FOREGROUND=1: the PID started is the one that serves, never a
// child it re-executes as) in a session of its own, reporting its
// interface's name in the settings' tun-name file, and records its PID in
// the state directory at once, so that a restarted helper finds it.
// Returns the PID; it passes on the runner's errors unchanged.
pid_t launchTunnelProgram(const Settings& settings, const std::string& executable);

// Whether `pid`, started by launchTunnelProgram, has ended (it is then
// collected).
bool tunnelProgramEnded(pid_t pid);

// Throws HelperError "The tunnel process did not start." unless the program
// on the interface's control socket is `pid`, the one the helper started:
// only then is the interface the helper's.
void confirmTunnelProgram(const Settings& settings, const std::string& interfaceName, pid_t pid);

// Ends `pid`, started by launchTunnelProgram and not yet collected, and
// collects it, whatever it runs by now: for a bring-up that failed.
void endLaunchedTunnelProgram(pid_t pid);

// The recorded PID while it is still a tunnel program of the helper's.
std::optional<pid_t> recordedTunnelProgram(const Settings& settings);

// Every tunnel program of the helper's, one that has not yet reported its
// interface or opened its control socket included.
std::vector<pid_t> runningCopies(const Settings& settings);

// Sends SIGTERM to each of `pids` that is a tunnel program of the helper's,
// and returns at once; stopTunnelPrograms then waits for their end.
void askTunnelProgramsToEnd(const Settings& settings, const std::vector<pid_t>& pids);

// Waits for the end of the programs askTunnelProgramsToEnd asked, all
// against one deadline of 2 seconds, sends SIGKILL to each that is still a
// tunnel program of the helper's then, and returns once all have gone (or,
// after SIGKILL, at most 1 second later), having collected those that were
// the helper's children. Never signals a process that is no tunnel program
// of the helper's.
void stopTunnelPrograms(const Settings& settings, const std::vector<pid_t>& pids);

}  // namespace quillmere
