// Who holds the other end of a UNIX socket, and which program a process
// runs: how the helper knows a tunnel program, and its interface, for its
// own before it signals the one or changes the other.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere::platform {

// The PID of the process at the other end of the connected UNIX stream
// socket `fd`; for a connection made to a listening socket, the process
// that listened. None when the system does not tell.
std::optional<pid_t> socketPeerPid(int fd);

// The path of the program that the live process `pid` runs, as the system
// records it; none for a process that has ended (a zombie included) or that
// cannot be looked at.
std::optional<std::string> executablePath(pid_t pid);

// Whether the live process `pid` runs the program at `path`, an absolute
// path with no link in it. On Linux the bundle's tunnel program runs
// Debian's wireguard-go with its own path as argv[0]: there such a process
// counts as running `path` too.
bool runsExecutable(pid_t pid, const std::string& path);

// Every live process but this one that runs the program at `path`, by the
// rule of runsExecutable; it finds a program that has not yet opened any
// socket.
std::vector<pid_t> processesRunning(const std::string& path);

}  // namespace quillmere::platform
