#include "platform/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/unique_fd.h"

namespace quillmere::platform {

namespace {

// A file of /proc/PID, read with plain read(2): a process that ends
// meanwhile makes the read fail (ESRCH), which must say "unknown", never
// throw (a stream buffer throws from underflow on a read error).
std::optional<std::string> readProcessFile(pid_t pid, const char* name) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string contents;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return contents;
    contents.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

std::optional<pid_t> socketPeerPid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  return credentials.pid;
}

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // A zombie has no executable: the link cannot be read.
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

std::optional<std::string> firstArgument(pid_t pid) {
  std::optional<std::string> arguments = readProcessFile(pid, "cmdline");
  if (!arguments) return std::nullopt;
  const size_t end = arguments->find('\0');
  if (end == std::string::npos) return std::nullopt;
  return arguments->substr(0, end);
}

bool runsAsRoot(pid_t pid) {
  // "Uid:" lists the real, effective, saved and file-system user IDs.
  std::optional<std::string> status = readProcessFile(pid, "status");
  if (!status) return false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long real = -1;
    long effective = -1;
    ids >> real >> effective;
    return !ids.fail() && real == 0 && effective == 0;
  }
  return false;
}

std::vector<pid_t> otherProcesses() {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  closedir(processes);
  return found;
}

}  // namespace quillmere::platform
