// The tunnel program as the bundle carries it on Linux. Debian's wireguard-go
// neither picks a free utun nor reports the name it took, so this program
// does both: `wireguard-go utun` with WG_TUN_NAME_FILE set takes the first
// free utun0..utun999, runs /usr/bin/wireguard-go for it in the background
// under this program's own path (argv[0], which the helper's identity check
// on Linux reads beside /proc/PID/exe), waits for its interface and control socket, writes the name
// into the file and exits 0. On failure it prints one line and exits 1.
//
// Like the tool stand-ins it obeys a hold in their rules file (a rule for
// its own path and ["utun"], see standins/hold.h), "at" one of the points
// where the helper waits for it: "start" (before it does anything),
// "tun-name" (its name file) or "uapi-socket" (its control socket).
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/tool_paths.h"
#include "standins/hold.h"
#include "standins/rules.h"

namespace {

namespace standin = quillmere::standin;

constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
// 2 ms apart, 5 seconds in all: the real program returns as soon as its
// interface and control socket are there, and so should this one.
constexpr int kReadyPolls = 2500;
constexpr useconds_t kPollInterval = 2000;

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::exit(1);
}

std::string socketPath(const std::string& name) {
  return std::string(quillmere::kWireguardSocketDir) + "/" + name + ".sock";
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool socketExists(const std::string& name) {
  struct stat info {};
  return ::stat(socketPath(name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string firstFreeName() {
  for (int i = 0; i <= 999; ++i) {
    std::string name = "utun" + std::to_string(i);
    struct stat info {};
    if (!interfaceExists(name) && ::lstat(socketPath(name).c_str(), &info) != 0) return name;
  }
  fail("no free utun interface");
}

// The child keeps no descriptor of ours, least of all the standard output
// that the caller reads to end of file; it leaves our session so that it
// outlives us, and starts with default signal handling so that SIGTERM ends
// it. An exec failure is reported through `errorPipe`, which closes on exec.
[[noreturn]] void becomeWireguardGo(const char* ownPath, const std::string& name, int errorPipe) {
  ::setsid();
  int keep = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, 3);
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
  if (::chdir("/") != 0) {
    // Staying in the current directory does no harm.
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);

  // Never 0: wireguard-go then forks and re-executes itself.
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  ::unsetenv("WG_TUN_NAME_FILE");
  const char* argv[] = {ownPath, name.c_str(), nullptr};
  ::execv(kWireguardGo, const_cast<char* const*>(argv));
  int error = errno;
  (void)!::write(keep, &error, sizeof error);
  ::_exit(127);
}

// Returns the reason it failed, or "".
std::string writeNameFile(const std::string& path, const std::string& name) {
  // The caller polls for the file and reads it at once: it must appear whole.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  std::string content = name + "\n";
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int error = errno;
  written = ::fchmod(fd, 0644) == 0 && written;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(error);
  }
  return "";
}

void stop(pid_t child) {
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

// Starts wireguard-go for `name` and waits until it is ready, then writes
// the name file when one is given.
int startTunnel(const char* ownPath, const std::string& name, const char* nameFile) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0)
    fail(std::string("cannot start: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) fail(std::string("cannot start: ") + std::strerror(errno));
  if (child == 0) becomeWireguardGo(ownPath, name, errorPipe[1]);
  ::close(errorPipe[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    ::waitpid(child, nullptr, 0);
    fail(std::string("cannot run ") + kWireguardGo + ": " + std::strerror(execError));
  }

  for (int poll = 0; poll < kReadyPolls; ++poll) {
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      fail(std::string(kWireguardGo) + " ended before " + name + " was ready");
    }
    if (interfaceExists(name) && socketExists(name)) {
      std::string failure = nameFile == nullptr ? "" : writeNameFile(nameFile, name);
      if (failure.empty()) return 0;
      stop(child);
      fail(failure);
    }
    ::usleep(kPollInterval);
  }
  stop(child);
  fail(name + " was not ready within 5 seconds");
}

// A test's hold on this run, from the stand-ins' rules file when there is one.
std::optional<standin::Hold> ownHold(const char* ownPath) {
  try {
    auto rules = standin::lookupRule(ownPath, ownPath, {"utun"});
    if (rules.match) return rules.match->hold;
  } catch (const std::exception& error) {
    fail(error.what());
  }
  return std::nullopt;
}

// Holds the helper in one of its waits: this program reports success at
// once and a detached part of it, which runs the same copy (the teardown
// finds it through its control socket once it listens), finishes the start
// once released: at "tun-name" all of it, at "uapi-socket" all but the name
// file, which comes first, as the real program reports its interface before
// it opens the control socket.
int startHeldInTheBackground(const char* ownPath, const standin::Hold& hold, const char* nameFile) {
  const std::vector<std::string> argv = {ownPath, "utun"};
  if (hold.at != "tun-name" && hold.at != "uapi-socket") {
    fail("cannot hold at \"" + hold.at + "\": start, tun-name or uapi-socket");
  }
  if (!standin::claimHold(hold)) return startTunnel(ownPath, firstFreeName(), nameFile);
  pid_t child = ::fork();
  if (child < 0) fail(std::string("cannot start: ") + std::strerror(errno));
  if (child > 0) return 0;
  // The caller reads our output to end of file: the detached part keeps none of it.
  ::setsid();
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (devNull > 2) ::close(devNull);
  }
  if (hold.at == "tun-name") {
    standin::announceHolder(argv);
    standin::awaitRelease(hold);
    ::_exit(startTunnel(ownPath, firstFreeName(), nameFile));
  }
  const std::string name = firstFreeName();
  if (!writeNameFile(nameFile, name).empty()) ::_exit(1);
  standin::announceHolder(argv);
  standin::awaitRelease(hold);
  ::_exit(startTunnel(ownPath, name, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t caller = ::getppid();
  if (argc != 2 || std::strcmp(argv[1], "utun") != 0) fail("usage: wireguard-go utun");
  const char* nameFile = std::getenv("WG_TUN_NAME_FILE");
  if (nameFile == nullptr || *nameFile == '\0') fail("WG_TUN_NAME_FILE is not set");

  ::mkdir(quillmere::kWireguardSocketDir, 0755);
  const auto hold = ownHold(argv[0]);
  if (hold && hold->at != "start") return startHeldInTheBackground(argv[0], *hold, nameFile);
  if (hold) standin::holdCall(*hold, caller, {argv[0], argv[1]});
  return startTunnel(argv[0], firstFreeName(), nameFile);
}
