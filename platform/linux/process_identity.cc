#include "platform/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace quillmere::platform {

namespace {

// What the Linux stand-in of the tunnel program becomes once it has picked
// its interface.
constexpr char kDebianWireguardGo[] = "/usr/bin/wireguard-go";

// Read with plain read(2): a process that ends meanwhile makes the read
// fail (ESRCH), which must say "not this program", never throw (a stream
// buffer throws from underflow on a read error).
std::optional<std::string> firstArgument(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string arguments;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    arguments.append(buffer, static_cast<size_t>(count));
    size_t end = arguments.find('\0');
    if (end != std::string::npos) return arguments.substr(0, end);
  }
  return std::nullopt;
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

bool runsExecutable(pid_t pid, const std::string& path) {
  std::optional<std::string> executable = executablePath(pid);
  if (!executable) return false;
  if (*executable == path) return true;
  // The kernel names the file itself: in the sandbox /usr/bin holds links.
  char* debian = realpath(kDebianWireguardGo, nullptr);
  const bool isDebians = debian != nullptr && *executable == debian;
  free(debian);
  if (!isDebians) return false;
  return firstArgument(pid) == path;
}

std::vector<pid_t> processesRunning(const std::string& path) {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (runsExecutable(static_cast<pid_t>(pid), path)) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(processes);
  return found;
}

}  // namespace quillmere::platform
