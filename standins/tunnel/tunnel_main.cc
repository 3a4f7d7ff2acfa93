// The tunnel program as the bundle carries it on Linux, keeping
// wireguard-go's contract as macOS runs it. `wireguard-go utun` takes the
// first free utun0..utun999: it creates the interface, writes its name into
// WG_TUN_NAME_FILE when that is set, and opens the listener of its control
// socket. With WG_PROCESS_FOREGROUND=1 this same process serves: it
// executes Debian's /usr/bin/wireguard-go, which takes the interface as
// descriptor 3 (WG_TUN_FD) and opens the control socket itself, under this
// program's own path as argv[0] (the Linux test deployment counts such a
// process as the copy). Without it, it daemonises as wireguard-go does: it
// opens the control socket's listener, a child in the same session
// inherits the interface and the listener (WG_UAPI_FD, descriptor 4) and
// serves, and this process exits 0. Then, as on a Mac, the control
// socket's peer names the process that listened (SO_PEERCRED is taken at
// listen(), as XNU's LOCAL_PEERPID names the listener's last PID): the
// parent, which has gone. On failure it prints one line and exits 1.
//
// Like the tool stand-ins it obeys a hold in their rules file (a rule for
// its own path and ["utun"], see standins/hold.h), "at" one of the points
// where the helper waits for it: "start" (before it does anything),
// "tun-name" (before its interface and name file) or "uapi-socket" (before
// its control socket). The held process is the one the helper started, and
// like the real program it does not end with its caller.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
// Where Debian's wireguard-go takes the interface and the listener.
constexpr int kTunDescriptor = 3;
constexpr int kUapiDescriptor = 4;

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::exit(1);
}

[[noreturn]] void failWithErrno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

std::string socketPath(const std::string& name) {
  return std::string(quillmere::kWireguardSocketDir) + "/" + name + ".sock";
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

std::string firstFreeName() {
  for (int i = 0; i <= 999; ++i) {
    std::string name = "utun" + std::to_string(i);
    struct stat info {};
    if (!interfaceExists(name) && ::lstat(socketPath(name).c_str(), &info) != 0) return name;
  }
  fail("no free utun interface");
}

// The interface lives as long as a descriptor of it is open. Made as
// Debian's wireguard-go makes its own, with the packet-information header
// (no IFF_NO_PI), which it expects of an interface it is handed.
int createInterface(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) failWithErrno("cannot open /dev/net/tun");
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) failWithErrno("cannot create " + name);
  return fd;
}

void writeNameFile(const std::string& path, const std::string& name) {
  // The caller polls for the file and reads it at once: it must appear whole.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) failWithErrno("cannot write " + path);
  std::string content = name + "\n";
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int error = errno;
  written = ::fchmod(fd, 0644) == 0 && written;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    failWithErrno("cannot write " + path);
  }
}

int listenOnControlSocket(const std::string& name) {
  ::mkdir(quillmere::kWireguardSocketDir, 0755);
  const std::string path = socketPath(name);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failWithErrno("cannot create " + path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  const mode_t mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::listen(fd, SOMAXCONN) != 0) failWithErrno("cannot listen on " + path);
  return fd;
}

// Becomes Debian's wireguard-go serving `name` on the open interface and,
// when one is given, the open listener (otherwise it opens its own), with
// default signal handling so that SIGTERM ends it.
[[noreturn]] void serve(const char* ownPath, const std::string& name, int tun,
                        std::optional<int> uapi) {
  // 3 and 4 may be taken by either descriptor: both move out of the way first.
  int tunAbove = ::fcntl(tun, F_DUPFD, 10);
  int uapiAbove = uapi ? ::fcntl(*uapi, F_DUPFD, 10) : 0;
  if (tunAbove < 0 || uapiAbove < 0 || ::dup2(tunAbove, kTunDescriptor) < 0 ||
      (uapi && ::dup2(uapiAbove, kUapiDescriptor) < 0)) {
    failWithErrno("cannot pass the interface on");
  }
  ::close_range(uapi ? kUapiDescriptor + 1 : kTunDescriptor + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
  // Never 0: wireguard-go then forks and re-executes itself.
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  ::setenv("WG_TUN_FD", std::to_string(kTunDescriptor).c_str(), 1);
  if (uapi) ::setenv("WG_UAPI_FD", std::to_string(kUapiDescriptor).c_str(), 1);
  ::unsetenv("WG_TUN_NAME_FILE");
  const char* argv[] = {ownPath, name.c_str(), nullptr};
  ::execv(kWireguardGo, const_cast<char* const*>(argv));
  failWithErrno(std::string("cannot run ") + kWireguardGo);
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

void holdAt(const std::optional<standin::Hold>& hold, const std::string& point,
            const std::vector<std::string>& argv) {
  if (!hold || hold->at != point || !standin::claimHold(*hold)) return;
  standin::announceHolder(argv);
  standin::awaitRelease(*hold);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "utun") != 0) fail("usage: wireguard-go utun");
  const char* nameFile = std::getenv("WG_TUN_NAME_FILE");
  if (nameFile == nullptr || *nameFile == '\0') fail("WG_TUN_NAME_FILE is not set");
  const char* foregroundSetting = std::getenv("WG_PROCESS_FOREGROUND");
  const bool foreground = foregroundSetting != nullptr && std::strcmp(foregroundSetting, "1") == 0;

  const std::vector<std::string> call = {argv[0], argv[1]};
  const auto hold = ownHold(argv[0]);
  if (hold && hold->at != "start" && hold->at != "tun-name" && hold->at != "uapi-socket") {
    fail("cannot hold at \"" + hold->at + "\": start, tun-name or uapi-socket");
  }
  holdAt(hold, "start", call);
  holdAt(hold, "tun-name", call);
  const std::string name = firstFreeName();
  const int tun = createInterface(name);
  writeNameFile(nameFile, name);
  holdAt(hold, "uapi-socket", call);
  if (foreground) serve(argv[0], name, tun, std::nullopt);

  const int uapi = listenOnControlSocket(name);
  const pid_t child = ::fork();
  if (child < 0) failWithErrno("cannot start");
  if (child == 0) {
    // As wireguard-go's own child: the standard descriptors on /dev/null,
    // nothing of the caller's kept.
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    serve(argv[0], name, tun, uapi);
  }
  return 0;
}
