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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/request_lock.h"
#include "base/run_timing.h"
#include "base/shutdown.h"
#include "control/protocol.h"
#include "platform/client_process.h"
#include "platform/descriptor_limit.h"
#include "platform/system_log.h"
#include "platform/unique_fd.h"
#include "tunnel/tunnel.h"

namespace quillmere {

namespace {

// How long a client may take to send its request after connecting.
constexpr int kRequestWaitMilliseconds = 5000;
// Connections held at once, those still sending and those whose complete
// request waits or is being answered: one client's flood of requests then
// delays a normal request by at most this many answers.
constexpr size_t kMaxConnections = 128;
// Connections the system queues for the helper before it accepts them. With
// a short backlog a flood makes other clients' non-blocking connects fail
// with EAGAIN, and on macOS a full backlog of a UNIX socket refuses even a
// blocking connect; 128 is SOMAXCONN on both systems.
constexpr int kListenBacklog = 128;
// Pacing for an accept that keeps failing (e.g. out of descriptors).
constexpr useconds_t kAcceptRetryMicroseconds = 100000;
// Descriptors kept free beside the teardown's own need: the request in
// progress (a tool's pipe, the control socket of the tunnel program, a
// state file), the route monitor's socket and wake pipe, the log.
constexpr uint64_t kSpareDescriptors = 16;
// Far above what the helper opens before it serves; with a limit higher
// than this the bound of connections is reached long before the limit.
constexpr uint64_t kDescriptorScan = 4096;
// How often a full set of complete requests is looked at again for room.
constexpr std::chrono::milliseconds kFullQueueRecheck{5};

// Children (the tunnel program above all) must not inherit the listener or a
// client's connection: the client would never see its reply end. A refusal
// is passed over: the runner's children keep only their standard
// descriptors anyway (platform/spawn.h), so this is a second guard.
void keepFromChildren(int fd) { (void)platform::setCloseOnExec(fd); }

// launchd sends a daemon's standard error to /dev/null: the system log is
// where an administrator finds why the helper stopped.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  platform::systemLog("[Quillmere] " + message);
  std::exit(EXIT_FAILURE);
}

// The listening socket, or the end of the helper: a socket file left with
// another mode is not safe to serve (0660 and group admin is what keeps
// others off), and a socket that cannot listen serves no one.
platform::UniqueFd listenOnSocketPath(const std::string& socketPath) {
  unlink(socketPath.c_str());
  platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener) fatal("socket() failed");
  keepFromChildren(listener.get());

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Bound under a umask of 077 so the file is never reachable by others
  // before it gets its mode and group.
  mode_t previous = umask(077);
  int bound = bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(previous);
  if (bound != 0) fatal("bind() failed: " + std::to_string(bindErrno));

  if (chmod(socketPath.c_str(), 0660) != 0) fatal("chmod() failed: " + std::to_string(errno));
  group* admin = getgrnam("admin");
  if (chown(socketPath.c_str(), 0, admin != nullptr ? admin->gr_gid : 80) != 0) {
    // The socket keeps the owner and group it was created with.
  }
  if (listen(listener.get(), kListenBacklog) != 0) {
    fatal("listen() failed: " + std::to_string(errno));
  }
  return listener;
}

using Clock = std::chrono::steady_clock;

// Who a client is, for trust and for its turn: root by its user, anyone
// else by the process instance that connected. A peer the system tells
// nothing about is refused, and takes its turn by its connection.
struct Client {
  std::optional<platform::ClientProcess> process;
  bool trusted = false;
};

Client checkClient(const Settings& settings, int connection) {
  Client client{platform::clientProcess(connection), false};
  if (!client.process) return client;
  // Root may do all the helper does without it; any other user must be the
  // Quillmere app.
  client.trusted =
      client.process->uid == 0 ||
      platform::clientCodeSatisfies(connection, *client.process, settings.clientRequirement,
                                    settings.signingPublicKey);
  return client;
}

// A client checked when it was accepted and again once its request was
// complete: a process can connect, write and then exec the signed app, so
// both checks must pass and name the same process instance.
bool trustedThroughout(const Client& accepted, const Client& complete) {
  return accepted.trusted && complete.trusted && accepted.process == complete.process;
}

using PeerKey = std::pair<int64_t, uint64_t>;

PeerKey peerKey(const Client& client, int connection) {
  if (!client.process) return {-1 - static_cast<int64_t>(connection), 0};
  if (client.process->uid == 0) return {0, 0};
  return {client.process->pid, client.process->instance};
}

// A request read whole, waiting for its turn.
struct Request {
  platform::UniqueFd connection;
  std::string bytes;
  Clock::time_point received;
  PeerKey peer;
  bool trusted;
};

// Complete requests, served round-robin by peer and in order of completion
// within each peer's own, and a count of the connections they hold until
// each is answered and closed. One client's flood then delays another
// client's request by at most one request per other client, besides the
// one being answered.
class RequestQueue {
 public:
  void push(Request request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::deque<Request>& own = byPeer_[request.peer];
      if (own.empty()) turns_.push_back(request.peer);
      own.push_back(std::move(request));
      ++held_;
    }
    ready_.notify_one();
  }
  Request pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !turns_.empty(); });
    const PeerKey peer = turns_.front();
    turns_.pop_front();
    auto own = byPeer_.find(peer);
    Request request = std::move(own->second.front());
    own->second.pop_front();
    if (own->second.empty()) {
      byPeer_.erase(own);
    } else {
      turns_.push_back(peer);
    }
    return request;
  }
  // After the connection of a popped request is closed.
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    --held_;
  }
  // Connections of requests queued or being answered.
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<PeerKey, std::deque<Request>> byPeer_;
  std::deque<PeerKey> turns_;  // the peers with requests, the next one first
  size_t held_ = 0;
};

// A connection that has not yet sent its request.
struct Pending {
  platform::UniqueFd connection;
  Clock::time_point deadline;
  Client accepted;
};

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kRequestWaitMilliseconds));
}

// Accepts connections and reads every pending one at the same time, so
// clients that connect and send nothing cost a slot each, never the others'
// turn. A request is what the first read of a connection brings.
[[noreturn]] void receive(const Settings& settings, const platform::UniqueFd& listener,
                          RequestQueue& queue, size_t maxConnections) {
  std::deque<Pending> pending;  // oldest first
  std::vector<char> buffer(static_cast<size_t>(settings.maxRequestBytes), 0);
  for (;;) {
    std::vector<pollfd> entries;
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds);
    for (const Pending& p : pending) {
      entries.push_back({p.connection.get(), POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    // A new connection is taken while there is room, or while a connection
    // still sending can make room for it. When every one held is a complete
    // request, new ones wait in the listener's backlog until answers free a
    // place; the wait is short, as each answer takes one.
    const bool listening = pending.size() + queue.held() < maxConnections || !pending.empty();
    if (listening) {
      entries.push_back({listener.get(), POLLIN, 0});
    } else {
      next = std::min(next, Clock::now() + kFullQueueRecheck);
    }
    if (::poll(entries.data(), entries.size(), millisecondsUntil(next)) < 0 && errno != EINTR) {
      usleep(kAcceptRetryMicroseconds);
      continue;
    }

    std::deque<Pending> waiting;
    const Clock::time_point now = Clock::now();
    // A connection left out of `waiting` closes as `pending` is replaced:
    // one gone before it asked anything, or past its wait.
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (entries[i].revents != 0) {
        ssize_t n = read(p.connection.get(), buffer.data(), buffer.size());
        if (n > 0) {
          const Client complete = checkClient(settings, p.connection.get());
          const PeerKey peer = peerKey(complete, p.connection.get());
          queue.push({std::move(p.connection), std::string(buffer.data(), static_cast<size_t>(n)),
                      runTimingEnabled() ? Clock::now() : Clock::time_point(), peer,
                      trustedThroughout(p.accepted, complete)});
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) waiting.push_back(std::move(p));
      } else if (now < p.deadline) {
        waiting.push_back(std::move(p));
      }
    }
    pending = std::move(waiting);

    // The reads above may have made every connection held a complete one.
    const bool full = pending.size() + queue.held() >= maxConnections;
    if (listening && entries.back().revents != 0 && !(full && pending.empty())) {
      platform::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
      if (!connection) {
        if (errno != EINTR) usleep(kAcceptRetryMicroseconds);
        continue;
      }
      keepFromChildren(connection.get());
      if (full) pending.pop_front();  // the oldest still sending makes room
      const Client accepted = checkClient(settings, connection.get());
      pending.push_back({std::move(connection),
                         Clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds),
                         accepted});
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
      reply =
          request.trusted
              ? handle(settings, request.bytes).dump()
              : failureReply(HelperError::insecure("the client is not the Quillmere app").what())
                    .dump();
    } catch (const ToolRunsStopped&) {
      return;  // the shutdown stopped the request and takes over
    } catch (const std::exception&) {
      return;  // the reply could not be encoded: close without one
    }
  }
  // SIGPIPE is held, so a client that has gone away costs its reply only.
  (void)write(request.connection.get(), reply.data(), reply.size());
  if (runTimingEnabled()) recordRequestTiming(request.received, Clock::now());
}

}  // namespace

size_t connectionBound(uint64_t descriptorLimit, uint64_t descriptorsInUse) {
  const uint64_t reserve = kTeardownDescriptorNeed + kSpareDescriptors;
  const uint64_t spare = descriptorLimit > descriptorsInUse + reserve
                             ? descriptorLimit - descriptorsInUse - reserve
                             : 0;
  // One at least: a helper that takes no connection serves no one.
  return static_cast<size_t>(std::clamp<uint64_t>(spare, 1, kMaxConnections));
}

size_t connectionBound(uint64_t descriptorLimit) {
  // Those open now stay open for good (the listener, the log, the standard
  // three); higher ones than the limit cannot exist.
  return connectionBound(descriptorLimit, platform::openDescriptorsBelow(std::min<uint64_t>(
                                              descriptorLimit, kDescriptorScan)));
}

void serve(const Settings& settings) {
  // Held for the life of the helper, which ends with _exit.
  static const platform::UniqueFd listener = listenOnSocketPath(settings.socketPath);
  const size_t maxConnections = connectionBound(platform::raiseDescriptorLimit());
  RequestQueue queue;
  std::thread([&settings, &queue, maxConnections] {
    receive(settings, listener, queue, maxConnections);
  }).detach();
  for (;;) {
    Request request = queue.pop();
    answer(settings, request);
    request.connection.reset();
    queue.done();
  }
}

}  // namespace quillmere
