// Who holds the other end of a UNIX socket, and which program a process
// runs and as whom: what the helper reads of a process before it takes it
// for its tunnel program and signals it. Which processes count is the
// tunnel layer's rule; this only reports what the system says.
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

// The first argument (argv[0]) that the live process `pid` was started
// with; none when it cannot be read.
std::optional<std::string> firstArgument(pid_t pid);

// Whether the live process `pid` runs with real and effective user ID 0:
// false for anything else, and when the system does not tell.
bool runsAsRoot(pid_t pid);

// Every live process but this one, in no particular order.
std::vector<pid_t> otherProcesses();

}  // namespace quillmere::platform
