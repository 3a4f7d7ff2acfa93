/*
 * Talks to a Unix stream socket over one short-lived connection per request: connect, send,
 * optionally wait until the peer has read, then read to end of stream or just leave. The
 * connection's destructor closes the socket, so returning from a request function is what hangs
 * up, and failures surface as std::runtime_error. The flood works apart from this, with raw
 * sockets on several threads that share a stop flag, a counter and a constant request, and it
 * retries failures instead of reporting them. Two further helpers prepare a program and a command
 * line for running a client as another user.
 */
#include "tests/support/control_client.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillmere {
namespace {

// Bounds that only keep a hung helper from hanging the test run.
constexpr auto kReplyBound = std::chrono::seconds(60);
constexpr auto kReadBound = std::chrono::seconds(30);

// Call this straight after the failing call: it reads errno, which later cleanup may overwrite.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

class Connection {
 public:
  explicit Connection(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Rejecting a length equal to the array keeps one byte for the terminator, which comes from
    // the zeroed address, as memcpy copies none.
    if (socketPath.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("control socket path too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw systemError("socket");
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // The message is built before close can change errno. The descriptor is closed by hand
      // because an object whose constructor throws never has its destructor run.
      std::runtime_error error = systemError("connect " + socketPath);
      close(fd_);
      throw error;
    }
    // Limits each recv, not the whole reply; when it expires, recv fails with EAGAIN.
    timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kReplyBound).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(fd_); }

  // A helper that has already closed makes later bytes fail with EPIPE;
  // that is the helper's answer, not the client's failure.
  void send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
      if (n < 0) throw systemError("send");
      done += static_cast<size_t>(n);
    }
  }

  // Bytes stay charged to the sender until the peer has read them.
  void waitUntilRead() {
    auto deadline = std::chrono::steady_clock::now() + kReadBound;
    for (;;) {
      int unread = 0;
      if (ioctl(fd_, SIOCOUTQ, &unread) != 0) throw systemError("ioctl SIOCOUTQ");
      if (unread == 0) return;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the helper did not read the request");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A helper that closes with part of a long request unread resets the
  // connection after its reply; the reply is still whole.
  std::string receiveUntilClose() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        reply.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        return reply;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        throw std::runtime_error("the helper did not close the connection");
      } else if (errno != EINTR) {
        throw systemError("recv");
      }
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string controlRequest(std::string_view request, const std::string& socketPath) {
  Connection connection(socketPath);
  connection.send(request);
  return connection.receiveUntilClose();
}

std::string controlRequestInTwoWrites(std::string_view first, std::string_view second,
                                      const std::string& socketPath) {
  Connection connection(socketPath);
  connection.send(first);
  // Without this wait the two parts could arrive in a single read.
  connection.waitUntilRead();
  connection.send(second);
  return connection.receiveUntilClose();
}

void controlConnectAndClose(const std::string& socketPath) { Connection connection(socketPath); }

void controlSendAndClose(std::string_view request, bool waitUntilRead,
                         const std::string& socketPath) {
  Connection connection(socketPath);
  connection.send(request);
  if (waitUntilRead) connection.waitUntilRead();
}

std::vector<std::string> asAdministrator(std::vector<std::string> argv) {
  // The -- ends setpriv's own options, so an argv of prog -x keeps -x for prog.
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=501", "--regid=20", "--groups=20,80", "--"});
  return argv;
}

std::string placeClientProgram(const std::string& name, const std::string& contents) {
  namespace fs = std::filesystem;
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::path folder = "/tmp/clients";
  fs::create_directories(folder);
  // Set explicitly because the umask may have narrowed the mode at creation.
  fs::permissions(folder, open);
  const fs::path path = folder / name;
  {
    // The stream closes at the end of this block, before the path is returned: Linux refuses to
    // execute a file that is open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, open);
  return path.string();
}

RequestFlood::RequestFlood(int threads, std::string request) : request_(std::move(request)) {
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

// A second call does nothing more, since joined threads are no longer joinable; the destructor
// relies on this after an explicit stop.
void RequestFlood::stop() {
  stopping_ = true;
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void RequestFlood::run() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kControlSocketPath);
  while (!stopping_) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Not left blocked in connect for good once the helper stops taking
    // connections.
    timeval bound{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Counts a request only when all of it went out in one send; anything else goes uncounted and
    // the loop tries again.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request_.size())) {
      ++sent_;
    }
    close(fd);
  }
}

}  // namespace quillmere
