// The sandbox's system log: binds a UNIX datagram socket (bound at /dev/log in
// the sandbox) and appends every datagram it receives as one line to a file.
//
//   quillmere-logcatcher SOCKET FILE
//
// It ends with its parent (the sandbox script), so no exit path of the script
// leaves it behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET FILE\n", argv[0]);
    return 2;
  }
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "logcatcher: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "logcatcher: socket path too long: %s\n", argv[1]);
    return 1;
  }
  std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "logcatcher: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Every process in the sandbox may log, whatever its umask.
  chmod(argv[1], 0666);

  static char buffer[65536];
  for (;;) {
    ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "logcatcher: recv: %s\n", std::strerror(errno));
      return 1;
    }
    std::string line(buffer, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    line.push_back('\n');
    if (!writeAll(out, line)) {
      std::fprintf(stderr, "logcatcher: write: %s\n", std::strerror(errno));
      return 1;
    }
  }
}
