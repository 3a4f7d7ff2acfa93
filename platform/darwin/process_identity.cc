/*
 * Asks the kernel who is at the far end of a socket, what a process runs and with which first
 * argument, whether it runs as root, and which other processes exist. Each answer is a snapshot: a
 * PID may end or be reused before the caller acts on it. Failed lookups give none, false or an
 * empty list.
 */
#include "platform/process_identity.h"

#include <libproc.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quillmere::platform {

std::optional<pid_t> socketPeerPid(int fd) {
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0 || length != sizeof pid ||
      pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[PROC_PIDPATHINFO_MAXSIZE];
  // A process that has ended, a zombie included, has no path.
  int length = proc_pidpath(pid, buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

std::optional<std::string> firstArgument(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // KERN_PROCARGS2: argc (an int), the executable's path, NUL padding, then
  // the arguments, each NUL-terminated.
  int name[] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (sysctl(name, 3, nullptr, &size, nullptr, 0) != 0 || size <= sizeof(int)) return std::nullopt;
  std::string buffer(size, '\0');
  if (sysctl(name, 3, buffer.data(), &size, nullptr, 0) != 0) return std::nullopt;
  // The second call set size to the bytes it really wrote, so the unused tail goes before the
  // search.
  buffer.resize(size);
  // For a 4-byte argc, then "/bin/a", three NULs, "a" and a NUL, the path ends at 10, the argument
  // starts at 13 and ends at 14.
  size_t at = buffer.find('\0', sizeof(int));
  if (at == std::string::npos) return std::nullopt;
  at = buffer.find_first_not_of('\0', at);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = buffer.find('\0', at);
  if (end == std::string::npos) return std::nullopt;
  return buffer.substr(at, end - at);
}

bool runsAsRoot(pid_t pid) {
  if (pid <= 0) return false;
  proc_bsdinfo info;
  std::memset(&info, 0, sizeof info);
  const int size = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  // A short answer counts as not root. Real and effective user must both be 0, so a setuid-root
  // program started by another user does not pass.
  return size == static_cast<int>(sizeof info) && info.pbi_ruid == 0 && info.pbi_uid == 0;
}

std::vector<pid_t> otherProcesses() {
  std::vector<pid_t> found;
  // The list may grow between the two calls: room for some more.
  const int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (needed <= 0) return found;
  std::vector<pid_t> pids(static_cast<size_t>(needed) / sizeof(pid_t) + 64);
  const int bytes =
      proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return found;
  // The call returns bytes, not entries: 400 bytes are 100 PIDs.
  pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
  const pid_t self = getpid();
  for (pid_t pid : pids) {
    if (pid > 0 && pid != self) found.push_back(pid);
  }
  return found;
}

}  // namespace quillmere::platform
