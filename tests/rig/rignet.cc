// The rig's network probes, small enough to read at a glance and free of
// anything the test machine may lack (no ping, dig or netcat needed):
//   rignet dns-serve LOGFILE ADDRESS...  answers A queries on UDP port 53 at
//       each address with 10.66.66.1 and logs one line per query:
//       "query NAME from SOURCE on INTERFACE to ADDRESS"
//   rignet dns-query NAME    asks the first nameserver of /etc/resolv.conf;
//       prints the address answered; status 1 on no answer within 2 seconds
//   rignet ping ADDRESS [MS] one ICMP echo; status 0 on a reply within MS
//       milliseconds (2 seconds by default)
//   rignet tcp ADDRESS PORT  prints "connected", "refused" or "timeout"
//   rignet wait-handshake SOCKET  polls a wireguard-go control socket every
//       5 ms until a peer reports a handshake; status 1 after 10 seconds
//   rignet probe KIND DEVICE ADDRESS PORT TAG [SOURCE_PORT]  one probe for
//       the leak test, bound to DEVICE as a program using IP_BOUND_IF on macOS
//       would be (routing alone would send it into the tunnel): KIND udp
//       (payload TAG), tcp (a connection attempt from SOURCE_PORT, which
//       marks it), icmp or icmp6 (an echo with payload TAG; PORT unused).
//       DEVICE "-" leaves the socket unbound, so that routing alone picks
//       the way, as for most programs (multicast among them).
//       Prints what the system said ("sent", "connected", or the error)
//   rignet probe-stream DEVICE ADDRESS PORT TAG MICROSECONDS  one UDP datagram
//       "TAG-N" every MICROSECONDS until SIGTERM or SIGINT; then prints N
//   rignet flow KIND DEVICE ADDRESS PORT TAG  one flow for the leak test, kept
//       across what the test does meanwhile, bound to DEVICE: KIND tcp (one
//       connection; prints "connected" or the error) or udp (one socket, so
//       one source port). For each line LABEL read from standard input it
//       sends "TAG-LABEL" on the flow and prints "LABEL: " and what the
//       system said; ends at the end of its input
//   rignet tcp-sink ADDRESS PORT  accepts TCP connections and reads what they
//       send, until killed
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 2000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rignet: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

sockaddr_in ipv4(const std::string& text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "rignet: not an IPv4 address: %s\n", text.c_str());
    std::exit(2);
  }
  return address;
}

std::string text(const in_addr& address) {
  char buffer[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, buffer, sizeof buffer);
}

// The dotted name of the question starting at byte 12, or "" if malformed.
std::string questionName(const uint8_t* packet, size_t size, size_t& end) {
  std::string name;
  size_t at = 12;
  while (at < size && packet[at] != 0) {
    size_t length = packet[at];
    if (length > 63 || at + 1 + length >= size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(packet + at + 1), length);
    at += 1 + length;
  }
  if (at + 5 > size) return "";
  end = at + 5;  // zero byte, type, class
  return name;
}

int dnsServe(const std::string& logPath, const std::vector<std::string>& addresses) {
  std::ofstream log(logPath, std::ios::app);
  std::vector<pollfd> sockets;
  for (const auto& address : addresses) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // The addresses may sit on an interface that is not up yet.
    setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    sockaddr_in bound = ipv4(address, 53);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) die("bind " + address);
    sockets.push_back({fd, POLLIN, 0});
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    if (poll(sockets.data(), sockets.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!(sockets[i].revents & POLLIN)) continue;
      uint8_t packet[512];
      char control[256];
      sockaddr_in peer{};
      iovec io{packet, sizeof packet};
      msghdr message{};
      message.msg_name = &peer;
      message.msg_namelen = sizeof peer;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t got = recvmsg(sockets[i].fd, &message, 0);
      if (got < 12) continue;
      char interfaceName[IF_NAMESIZE] = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          if_indextoname(static_cast<unsigned>(info.ipi_ifindex), interfaceName);
        }
      }
      size_t end = 0;
      std::string name = questionName(packet, static_cast<size_t>(got), end);
      if (name.empty()) continue;
      log << "query " << name << " from " << text(peer.sin_addr) << " on " << interfaceName
          << " to " << addresses[i] << std::endl;
      // Answer: the question echoed, one A record 10.66.66.1 pointing at it.
      std::vector<uint8_t> reply(packet, packet + end);
      reply[2] = 0x81;  // response, recursion desired
      reply[3] = 0x80;  // recursion available, no error
      reply[6] = 0;     // one answer
      reply[7] = 1;
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 66, 66, 1};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
      sendto(sockets[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer);
    }
  }
}

std::string firstNameserver() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver") return address;
  }
  std::fprintf(stderr, "rignet: no nameserver in /etc/resolv.conf\n");
  std::exit(2);
}

bool readable(int fd, int timeoutMs = kTimeoutMs) {
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, timeoutMs) == 1;
}

int dnsQuery(const std::string& name) {
  std::vector<uint8_t> query = {0x51, 0x4d, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) {
    query.push_back(static_cast<uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  query.insert(query.end(), {0, 0, 1, 0, 1});
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server = ipv4(firstNameserver(), 53);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) die("connect");
  if (send(fd, query.data(), query.size(), 0) < 0) die("send");
  uint8_t reply[512];
  if (!readable(fd)) return 1;
  ssize_t got = recv(fd, reply, sizeof reply, 0);
  if (got < 4) return 1;
  in_addr answer;
  std::memcpy(&answer, reply + got - 4, 4);
  std::printf("%s\n", text(answer).c_str());
  return 0;
}

uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int ping(const std::string& target, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) die("socket");
  sockaddr_in to = ipv4(target, 0);
  const uint16_t id = static_cast<uint16_t>(getpid());
  uint8_t request[16] = {ICMP_ECHO,
                         0,
                         0,
                         0,
                         static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id),
                         0,
                         1,
                         'q',
                         'u',
                         'i',
                         'l',
                         'l',
                         'r',
                         'i',
                         'g'};
  uint16_t sum = checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    std::printf("unreachable\n");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline && readable(fd, timeoutMs)) {
    uint8_t packet[1500];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 20) continue;
    size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (static_cast<size_t>(got) < header + 8) continue;
    const uint8_t* icmp = packet + header;
    if (from.sin_addr.s_addr == to.sin_addr.s_addr && icmp[0] == ICMP_ECHOREPLY &&
        (icmp[4] << 8 | icmp[5]) == id) {
      std::printf("reply from %s\n", target.c_str());
      return 0;
    }
  }
  std::printf("no reply from %s\n", target.c_str());
  return 1;
}

int tcp(const std::string& target, const std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to = ipv4(target, static_cast<uint16_t>(std::stoi(port)));
  int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, kTimeoutMs) != 1) {
      std::printf("timeout\n");
      return 1;
    }
    socklen_t size = sizeof result;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size);
    errno = result;
  }
  std::printf("%s\n", result == 0 ? "connected" : errno == ECONNREFUSED ? "refused" : "failed");
  return 0;
}

// The last handshake second of the first peer, or 0 when the socket does
// not answer.
long handshakeSeconds(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  const std::string request = "get=1\n\n";
  std::string reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      reply.append(buffer, static_cast<size_t>(got));
      if (reply.find("\n\n") != std::string::npos) break;
    }
  }
  close(fd);
  const std::string key = "last_handshake_time_sec=";
  auto at = reply.find(key);
  return at == std::string::npos ? 0 : std::atol(reply.c_str() + at + key.size());
}

int waitHandshake(const std::string& socketPath) {
  for (int i = 0; i < 2000; ++i) {
    if (handshakeSeconds(socketPath) > 0) return 0;
    usleep(5000);
  }
  return 1;
}

// Any address, IPv4 or IPv6, with a port.
sockaddr_storage anyAddress(const std::string& text, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    std::fprintf(stderr, "rignet: not an address: %s\n", text.c_str());
    std::exit(2);
  }
  return storage;
}

int boundSocket(int family, int type, int protocol, const std::string& device) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) die("socket");
  if (device == "-") return fd;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                 static_cast<socklen_t>(device.size())) != 0) {
    die("SO_BINDTODEVICE " + device);
  }
  return fd;
}

std::string outcome(bool ok) { return ok ? "sent" : std::strerror(errno); }

int probe(const std::string& kind, const std::string& device, const std::string& target,
          uint16_t port, const std::string& tag, uint16_t sourcePort) {
  socklen_t length = 0;
  sockaddr_storage to = anyAddress(target, port, length);
  auto* address = reinterpret_cast<sockaddr*>(&to);
  const int family = to.ss_family;
  std::string said;
  if (kind == "udp" || kind == "tcp") {
    int fd =
        boundSocket(family, kind == "udp" ? SOCK_DGRAM : SOCK_STREAM | SOCK_NONBLOCK, 0, device);
    if (sourcePort != 0) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      socklen_t ignored = 0;
      sockaddr_storage from = anyAddress(family == AF_INET ? "0.0.0.0" : "::", sourcePort, ignored);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), ignored) != 0) die("bind");
    }
    if (kind == "udp") {
      said = outcome(sendto(fd, tag.data(), tag.size(), 0, address, length) ==
                     static_cast<ssize_t>(tag.size()));
    } else if (connect(fd, address, length) == 0) {
      said = "connected";
    } else if (errno != EINPROGRESS) {
      said = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
        said = error == 0 ? "connected" : std::strerror(error);
      } else {
        said = "no answer";
      }
    }
    close(fd);
  } else if (kind == "icmp" || kind == "icmp6") {
    // A ping socket, as an ordinary program sends ICMP echoes on macOS.
    const bool v6 = kind == "icmp6";
    int fd = boundSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM,
                         v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}, device);
    std::vector<uint8_t> packet(8 + tag.size(), 0);
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    std::memcpy(packet.data() + 8, tag.data(), tag.size());
    said = outcome(sendto(fd, packet.data(), packet.size(), 0, address, length) ==
                   static_cast<ssize_t>(packet.size()));
    close(fd);
  } else {
    std::fprintf(stderr, "rignet: unknown probe: %s\n", kind.c_str());
    return 2;
  }
  std::printf("%s\n", said.c_str());
  return 0;
}

int flow(const std::string& kind, const std::string& device, const std::string& target,
         uint16_t port, const std::string& tag) {
  socklen_t length = 0;
  sockaddr_storage to = anyAddress(target, port, length);
  auto* address = reinterpret_cast<sockaddr*>(&to);
  const bool tcp = kind == "tcp";
  if (!tcp && kind != "udp") {
    std::fprintf(stderr, "rignet: unknown flow: %s\n", kind.c_str());
    return 2;
  }
  int fd = boundSocket(to.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0, device);
  if (tcp) {
    // Bounds the connection attempt as well as each send.
    timeval limit{kTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::printf("%s\n", connect(fd, address, length) == 0 ? "connected" : std::strerror(errno));
    std::fflush(stdout);
  }
  std::string label;
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    label.assign(line, std::strcspn(line, "\n"));
    const std::string payload = tag + "-" + label;
    const ssize_t sent = tcp ? send(fd, payload.data(), payload.size(), MSG_NOSIGNAL)
                             : sendto(fd, payload.data(), payload.size(), 0, address, length);
    std::printf("%s: %s\n", label.c_str(),
                outcome(sent == static_cast<ssize_t>(payload.size())).c_str());
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}

int tcpSink(const std::string& address, uint16_t port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at = ipv4(address, port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) die("bind " + address);
  if (listen(listener, 16) != 0) die("listen");
  std::vector<pollfd> sockets = {{listener, POLLIN, 0}};
  for (;;) {
    if (poll(sockets.data(), sockets.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!(sockets[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (i == 0) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) sockets.push_back({connection, POLLIN, 0});
        continue;
      }
      char data[512];
      if (read(sockets[i].fd, data, sizeof data) <= 0) {
        close(sockets[i].fd);
        sockets[i].fd = -1;  // poll skips it
      }
    }
  }
}

volatile std::sig_atomic_t streamStopped = 0;

int probeStream(const std::string& device, const std::string& target, uint16_t port,
                const std::string& tag, int intervalUs) {
  socklen_t length = 0;
  sockaddr_storage to = anyAddress(target, port, length);
  int fd = boundSocket(to.ss_family, SOCK_DGRAM, 0, device);
  struct sigaction stop {};
  stop.sa_handler = [](int) { streamStopped = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  long sent = 0;
  while (!streamStopped) {
    const std::string payload = tag + "-" + std::to_string(sent);
    // Refusals (the kill switch answering) are expected; the stream goes on.
    (void)sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    ++sent;
    usleep(static_cast<useconds_t>(intervalUs));
  }
  std::printf("%ld\n", sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "dns-serve") {
    return dnsServe(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 2 && args[0] == "dns-query") return dnsQuery(args[1]);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "ping") {
    return ping(args[1], args.size() == 3 ? std::atoi(args[2].c_str()) : kTimeoutMs);
  }
  if (args.size() == 3 && args[0] == "tcp") return tcp(args[1], args[2]);
  if (args.size() == 2 && args[0] == "wait-handshake") return waitHandshake(args[1]);
  if ((args.size() == 6 || args.size() == 7) && args[0] == "probe") {
    return probe(args[1], args[2], args[3], static_cast<uint16_t>(std::atoi(args[4].c_str())),
                 args[5], args.size() == 7 ? static_cast<uint16_t>(std::atoi(args[6].c_str())) : 0);
  }
  if (args.size() == 6 && args[0] == "probe-stream") {
    return probeStream(args[1], args[2], static_cast<uint16_t>(std::atoi(args[3].c_str())), args[4],
                       std::atoi(args[5].c_str()));
  }
  if (args.size() == 6 && args[0] == "flow") {
    return flow(args[1], args[2], args[3], static_cast<uint16_t>(std::atoi(args[4].c_str())),
                args[5]);
  }
  if (args.size() == 3 && args[0] == "tcp-sink") {
    return tcpSink(args[1], static_cast<uint16_t>(std::atoi(args[2].c_str())));
  }
  std::fprintf(stderr,
               "usage: rignet dns-serve LOGFILE ADDRESS... | dns-query NAME | ping ADDRESS [MS] |"
               " tcp ADDRESS PORT | wait-handshake SOCKET |"
               " probe KIND DEVICE ADDRESS PORT TAG [SOURCE_PORT] |"
               " probe-stream DEVICE ADDRESS PORT TAG MICROSECONDS |"
               " flow KIND DEVICE ADDRESS PORT TAG | tcp-sink ADDRESS PORT\n");
  return 2;
}
