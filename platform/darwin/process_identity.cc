#include "platform/process_identity.h"

#include <libproc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

bool runsExecutable(pid_t pid, const std::string& path) { return executablePath(pid) == path; }

std::vector<pid_t> processesRunning(const std::string& path) {
  std::vector<pid_t> found;
  // The list may grow between the two calls: room for some more.
  const int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (needed <= 0) return found;
  std::vector<pid_t> pids(static_cast<size_t>(needed) / sizeof(pid_t) + 64);
  const int bytes =
      proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return found;
  pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
  const pid_t self = getpid();
  for (pid_t pid : pids) {
    if (pid > 0 && pid != self && runsExecutable(pid, path)) found.push_back(pid);
  }
  return found;
}

}  // namespace quillmere::platform
