#include "control/server.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/request_lock.h"
#include "base/run_timing.h"
#include "base/shutdown.h"
#include "control/protocol.h"
#include "platform/unique_fd.h"

namespace quillmere {

namespace {

// How long a client may take to send its request after connecting.
constexpr int kRequestWaitMilliseconds = 5000;
// Connections still sending; past this the oldest of them is closed.
constexpr size_t kMaxPendingConnections = 128;
// Pacing for an accept that keeps failing (e.g. out of descriptors).
constexpr useconds_t kAcceptRetryMicroseconds = 100000;

// Children (the tunnel program above all) must not inherit the listener or a
// client's connection: the client would never see its reply end. A refusal
// is passed over: the runner's children keep only their standard
// descriptors anyway (platform/spawn.h), so this is a second guard.
void keepFromChildren(int fd) { (void)platform::setCloseOnExec(fd, false); }

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

int listenOnSocketPath(const std::string& socketPath) {
  unlink(socketPath.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fatal("socket() failed");
  keepFromChildren(fd);

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Bound under a umask of 077 so the file is never reachable by others
  // before it gets its mode and group.
  mode_t previous = umask(077);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(previous);
  if (bound != 0) fatal("bind() failed: " + std::to_string(bindErrno));

  chmod(socketPath.c_str(), 0660);
  group* admin = getgrnam("admin");
  if (chown(socketPath.c_str(), 0, admin != nullptr ? admin->gr_gid : 80) != 0) {
    // The socket keeps the owner and group it was created with.
  }
  listen(fd, 4);
  return fd;
}

using Clock = std::chrono::steady_clock;

// A request read whole, waiting for its turn.
struct Request {
  int connection;
  std::string bytes;
  Clock::time_point received;
};

// Complete requests in the order they became complete. A request waits for
// its turn without a limit.
class RequestQueue {
 public:
  void push(Request request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
    }
    ready_.notify_one();
  }
  Request pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !requests_.empty(); });
    Request request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> requests_;
};

// A connection that has not yet sent its request.
struct Pending {
  int connection;
  Clock::time_point deadline;
};

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kRequestWaitMilliseconds));
}

// Accepts connections and reads every pending one at the same time, so
// clients that connect and send nothing cost a slot each, never the others'
// turn. A request is what the first read of a connection brings.
[[noreturn]] void receive(const Settings& settings, int listener, RequestQueue& queue) {
  std::deque<Pending> pending;  // oldest first
  std::vector<char> buffer(static_cast<size_t>(settings.maxRequestBytes), 0);
  for (;;) {
    std::vector<pollfd> entries{{listener, POLLIN, 0}};
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds);
    for (const Pending& p : pending) {
      entries.push_back({p.connection, POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    if (::poll(entries.data(), entries.size(), millisecondsUntil(next)) < 0 && errno != EINTR) {
      usleep(kAcceptRetryMicroseconds);
      continue;
    }

    std::deque<Pending> waiting;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < pending.size(); ++i) {
      const Pending& p = pending[i];
      if (entries[i + 1].revents != 0) {
        ssize_t n = read(p.connection, buffer.data(), buffer.size());
        if (n > 0) {
          queue.push({p.connection, std::string(buffer.data(), static_cast<size_t>(n)),
                      runTimingEnabled() ? Clock::now() : Clock::time_point()});
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          waiting.push_back(p);
          continue;
        }
        close(p.connection);  // gone before it asked anything
      } else if (now >= p.deadline) {
        close(p.connection);  // the wait for a request is bounded
      } else {
        waiting.push_back(p);
      }
    }
    pending = std::move(waiting);

    if (entries[0].revents != 0) {
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) {
        if (errno != EINTR) usleep(kAcceptRetryMicroseconds);
        continue;
      }
      keepFromChildren(connection);
      if (pending.size() >= kMaxPendingConnections) {
        close(pending.front().connection);
        pending.pop_front();
      }
      pending.push_back(
          {connection, Clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds)});
    }
  }
}

void answer(const Settings& settings, const Request& request) {
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(requestLock());
    // The shutdown owns the system from the moment it begins.
    if (shutdownInProgress()) return;
    try {
      reply = handle(settings, request.bytes).dump();
    } catch (const std::exception&) {
      return;  // the reply could not be encoded: close without one
    }
  }
  // SIGPIPE is held, so a client that has gone away costs its reply only.
  (void)write(request.connection, reply.data(), reply.size());
  if (runTimingEnabled()) recordRequestTiming(request.received, Clock::now());
}

}  // namespace

void serve(const Settings& settings) {
  int listener = listenOnSocketPath(settings.socketPath);
  RequestQueue queue;
  std::thread([&settings, listener, &queue] { receive(settings, listener, queue); }).detach();
  for (;;) {
    Request request = queue.pop();
    answer(settings, request);
    close(request.connection);
  }
}

}  // namespace quillmere
