// The kill switch with real packets: the sandbox's network namespace and a
// peer namespace made here, joined by two veth pairs, one standing in for
// the physical link and one, named as the tunnel, for the tunnel. While
// armed, only loopback, the tunnel and root's UDP to the server's port get
// through; what would leave is refused at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/runner.h"
#include "base/settings.h"
#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "tests/support/recording.h"
#include "tests/support/standins.h"
#include "tests/support/state_directory.h"

namespace quillmere {
namespace {

const char* const kIp = "/usr/bin/ip";
const char* const kLocal = "10.77.0.1";
const char* const kPeer = "10.77.0.2";
// The link that stands in for the physical one.
const char* const kLink = "ks-local";
// The far end of the link named as the tunnel.
const char* const kTunnel = "utun9";
const char* const kTunnelLocal = "10.78.0.1";
const char* const kTunnelPeer = "10.78.0.2";
const uid_t kNobody = 65534;

using quillmere::testing::errorOf;
using quillmere::testing::readAll;

// The peer namespace stands in for the server.
const Settings settings = [] {
  Settings s = deploymentSettings();
  s.serverHost = kPeer;
  return s;
}();
const uint16_t kOtherUdpPort = 5300;
const uint16_t kTcpPort = 8080;
// Long enough for an answer between namespaces on one host; a dropped
// packet is recognised by its missing answer.
const int kAnswerWaitMs = 1000;

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kAnswerWaitMs) == 1;
}

bool udpAnswered(const char* address, uint16_t port) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto to = endpoint(address, port);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  if (send(s.fd, "ping", 4, 0) != 4 || !readable(s.fd)) return false;
  char reply[16];
  return recv(s.fd, reply, sizeof reply, 0) == 4;
}

bool loopbackUdpPasses() {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto self = endpoint("127.0.0.1", 0);
  socklen_t length = sizeof self;
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return false;
  }
  sendto(s.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
  return readable(s.fd);
}

bool tcpConnects(const char* address, uint16_t port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto to = endpoint(address, port);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  if (poll(&p, 1, kAnswerWaitMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

uint16_t checksum(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (length % 2) sum += bytes[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

bool pingAnswered(const char* address) {
  Fd s(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  icmphdr request{};
  request.type = ICMP_ECHO;
  request.un.echo.id = htons(static_cast<uint16_t>(getpid()));
  request.un.echo.sequence = htons(1);
  request.checksum = checksum(&request, sizeof request);
  auto to = endpoint(address, 0);
  sendto(s.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  while (readable(s.fd)) {
    char packet[256];
    ssize_t n = recv(s.fd, packet, sizeof packet, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(icmphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(packet);
    const auto* reply = reinterpret_cast<const icmphdr*>(packet + ip->ihl * 4);
    if (reply->type == ICMP_ECHOREPLY && reply->un.echo.id == request.un.echo.id) return true;
  }
  return false;
}

int udpServer(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto at = endpoint("0.0.0.0", port);
  bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return s;
}

// The peer namespace: echoes UDP on two ports and TCP on one until killed.
[[noreturn]] void runPeer(int ready, int configured) {
  char go;
  if (unshare(CLONE_NEWNET) != 0 || write(ready, "r", 1) != 1 || read(configured, &go, 1) != 1) {
    _exit(1);
  }
  runToolChecked(kIp, {"link", "set", "lo", "up"});
  runToolChecked(kIp, {"addr", "add", std::string(kPeer) + "/24", "dev", "ks-peer"});
  runToolChecked(kIp, {"link", "set", "ks-peer", "up"});
  runToolChecked(kIp, {"addr", "add", std::string(kTunnelPeer) + "/24", "dev", "ks-tun-peer"});
  runToolChecked(kIp, {"link", "set", "ks-tun-peer", "up"});
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = endpoint("0.0.0.0", kTcpPort);
  int on = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(tcp, 8);
  std::vector<pollfd> sockets = {{udpServer(static_cast<uint16_t>(settings.serverPort)), POLLIN, 0},
                                 {udpServer(kOtherUdpPort), POLLIN, 0},
                                 {tcp, POLLIN, 0}};
  if (write(ready, "c", 1) != 1) _exit(1);
  for (;;) {
    poll(sockets.data(), sockets.size(), -1);
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!(sockets[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char data[64];
      if (i < 2) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(sockets[i].fd, data, sizeof data, 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) sendto(sockets[i].fd, data, n, 0, reinterpret_cast<sockaddr*>(&from), length);
      } else if (i == 2) {
        sockets.push_back({accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
      } else {
        ssize_t n = recv(sockets[i].fd, data, sizeof data, 0);
        if (n > 0 && send(sockets[i].fd, data, n, MSG_NOSIGNAL) == n) continue;
        close(sockets[i].fd);
        sockets[i].fd = -1;  // poll skips it
      }
    }
  }
}

bool bindToDevice(int fd, const char* device) {
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                    static_cast<socklen_t>(std::strlen(device))) == 0;
}

// A TCP connection kept open across arming, to see whether it still carries
// data afterwards.
struct Connection {
  Fd socket;
  // `device`: bound to it, as a program using IP_BOUND_IF on macOS is; then
  // only what arrives on it reaches the socket.
  explicit Connection(const char* address, const char* device = nullptr)
      : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto to = endpoint(address, kTcpPort);
    connected = (device == nullptr || bindToDevice(socket.fd, device)) &&
                connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // Whether one byte goes there and back.
  bool echoes() {
    char byte = 'x';
    if (send(socket.fd, &byte, 1, MSG_NOSIGNAL) != 1 || !readable(socket.fd)) return false;
    return recv(socket.fd, &byte, 1, 0) == 1;
  }
  bool connected = false;
};

// A UDP flow kept across arming: one connected socket, so every datagram is
// the same connection to pf.
struct UdpFlow {
  Fd socket;
  UdpFlow(const char* address, const char* device)
      : socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto to = endpoint(address, kOtherUdpPort);
    connected = bindToDevice(socket.fd, device) &&
                connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // Whether a datagram goes there and back; a refusal ends the wait at once.
  bool echoes() {
    if (send(socket.fd, "ping", 4, 0) != 4 || !readable(socket.fd)) return false;
    char reply[16];
    return recv(socket.fd, reply, sizeof reply, 0) == 4;
  }
  bool connected = false;
};

// Runs `probe` as the ordinary user; its result.
template <typename Probe>
bool asNobody(Probe probe) {
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    _exit(probe() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connected UDP socket's datagram to a blocked port: the kill switch
// answers on the spot, so the program learns within a few milliseconds
// (not a lost datagram it would wait for).
bool udpRefusedAtOnce(const char* address, uint16_t port) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto to = endpoint(address, port);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  if (send(s.fd, "ping", 4, 0) != 4) return errno == ECONNREFUSED || errno == EPERM;
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, 100) != 1) return false;
  char reply[16];
  return recv(s.fd, reply, sizeof reply, 0) < 0 && errno == ECONNREFUSED;
}

class KillSwitchEffect : public quillmere::testing::FreshStateDirectory {
 protected:
  void SetUp() override {
    FreshStateDirectory::SetUp();
    int toParent[2], toPeer[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toPeer, O_CLOEXEC), 0);
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) runPeer(toParent[1], toPeer[0]);
    close(toParent[1]);
    close(toPeer[0]);
    char state = 0;
    ASSERT_EQ(read(toParent[0], &state, 1), 1);
    runToolChecked(kIp, {"link", "add", "ks-local", "type", "veth", "peer", "name", "ks-peer",
                         "netns", std::to_string(peer_)});
    runToolChecked(kIp, {"link", "add", kTunnel, "type", "veth", "peer", "name", "ks-tun-peer",
                         "netns", std::to_string(peer_)});
    runToolChecked(kIp, {"addr", "add", std::string(kTunnelLocal) + "/24", "dev", kTunnel});
    runToolChecked(kIp, {"link", "set", kTunnel, "up"});
    runToolChecked(kIp, {"link", "set", "lo", "up"});
    runToolChecked(kIp, {"addr", "add", std::string(kLocal) + "/24", "dev", "ks-local"});
    runToolChecked(kIp, {"link", "set", "ks-local", "up"});
    ASSERT_EQ(write(toPeer[1], "g", 1), 1);
    ASSERT_EQ(read(toParent[0], &state, 1), 1);
    ASSERT_EQ(state, 'c');
    close(toParent[0]);
    close(toPeer[1]);
    setStandinRules({{"mode", "effect"}, {"rules", nlohmann::json::array()}});
  }

  void TearDown() override {
    killSwitchDisarm(settings);
    // Before the peer ends: its namespace, and the pairs with it, would go
    // only some time later, after the next test made its own.
    runToolBestEffort(kIp, {"link", "del", kTunnel});
    runToolBestEffort(kIp, {"link", "del", "ks-local"});
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      waitpid(peer_, nullptr, 0);
    }
  }

  void expectTraffic(bool outsideTunnelPasses) {
    EXPECT_EQ(pingAnswered(kPeer), outsideTunnelPasses) << "ICMP";
    EXPECT_EQ(tcpConnects(kPeer, kTcpPort), outsideTunnelPasses) << "TCP";
    EXPECT_EQ(udpAnswered(kPeer, kOtherUdpPort), outsideTunnelPasses) << "UDP";
    EXPECT_TRUE(udpAnswered(kPeer, static_cast<uint16_t>(settings.serverPort)))
        << "UDP to the server";
    EXPECT_TRUE(loopbackUdpPasses()) << "loopback";
  }

  pid_t peer_ = -1;
};

TEST_F(KillSwitchEffect, DropsEverythingButLoopbackAndTheServerWhileArmed) {
  expectTraffic(true);
  killSwitchArm(settings, kTunnel);
  ASSERT_TRUE(killSwitchArmed(settings));
  expectTraffic(false);
  EXPECT_TRUE(udpRefusedAtOnce(kPeer, kOtherUdpPort)) << "block return";
  killSwitchDisarm(settings);
  ASSERT_FALSE(killSwitchArmed(settings));
  expectTraffic(true);
}

// The server's port outside the tunnel is root's (the tunnel program's)
// alone: an ordinary program could show the user's real address there.
TEST_F(KillSwitchEffect, OnlyRootReachesTheServerOutsideTheTunnel) {
  const auto server = static_cast<uint16_t>(settings.serverPort);
  EXPECT_TRUE(asNobody([&] { return udpAnswered(kPeer, server); })) << "before arming";
  killSwitchArm(settings, kTunnel);
  EXPECT_TRUE(udpAnswered(kPeer, server)) << "root";
  EXPECT_FALSE(asNobody([&] { return udpAnswered(kPeer, server); })) << "an ordinary user";
  EXPECT_TRUE(asNobody([&] { return udpAnswered(kTunnelPeer, server); })) << "inside the tunnel";
}

// Arming from disarmed flushes pf's states: a flow on the physical link that
// began before arming cannot keep passing, while one through the tunnel goes
// on ("flags any" lets its next packet make state again). The flows outside
// are bound to the link, as a program using IP_BOUND_IF is: the refusal of
// their next packet (a reset, an ICMP error) comes back on the loopback,
// where everything passes and where such a socket never sees it, so the
// program sends again. That refusal must not give its flow a state, or the
// flow would pass from its next packet on.
TEST_F(KillSwitchEffect, ArmingEndsEarlierFlowsOutsideTheTunnelOnly) {
  Connection physical(kPeer, kLink), tunnel(kTunnelPeer);
  UdpFlow udp(kPeer, kLink);
  ASSERT_TRUE(physical.connected && tunnel.connected && udp.connected);
  ASSERT_TRUE(physical.echoes() && tunnel.echoes() && udp.echoes());
  killSwitchArm(settings, kTunnel);
  for (int packet = 1; packet <= 3; ++packet) {
    EXPECT_FALSE(physical.echoes()) << "a TCP flow from before arming, packet " << packet;
    EXPECT_FALSE(udp.echoes()) << "a UDP flow from before arming, packet " << packet;
  }
  EXPECT_TRUE(tunnel.echoes()) << "a flow from before arming, through the tunnel";
  EXPECT_TRUE(Connection(kTunnelPeer).echoes()) << "a new flow through the tunnel";
}

// Someone replaced the kill switch's rules with "pass all" while our
// reference kept pf enabled, and a flow began: the next arming, a
// reconnect's, ends it, and the tunnel's flows carry on.
TEST_F(KillSwitchEffect, AReconnectEndsTheFlowsThatReplacedRulesLetThrough) {
  killSwitchArm(settings, kTunnel);
  quillmere::testing::writeAll("/tmp/pass-all.conf", "pass all\n");
  ASSERT_EQ(
      runToolChecked("/sbin/pfctl", {"-f", "/tmp/pass-all.conf"}, OnNonzeroExit::returnOutput), "");
  Connection meanwhile(kPeer, kLink), tunnel(kTunnelPeer);
  ASSERT_TRUE(meanwhile.connected && meanwhile.echoes() && tunnel.echoes());
  killSwitchArm(settings, kTunnel);
  EXPECT_TRUE(killSwitchInForce(settings));
  EXPECT_FALSE(meanwhile.echoes()) << "a flow the replaced rules let through";
  EXPECT_TRUE(tunnel.echoes()) << "a flow through the tunnel";
}

// pf loads before it enables, and a refused load does not stop the run:
// pf is enabled all the same and a token printed. The arming gives that
// reference back and answers the load's error, so pf's references are as
// they were: none from disarmed, ours alone while armed.
TEST_F(KillSwitchEffect, ARefusedLoadLeavesPfsReferencesAsTheyWere) {
  auto enabled = [] {
    return pfInfoShowsEnabled(
        runToolChecked("/sbin/pfctl", {"-s", "info"}, OnNonzeroExit::returnOutput));
  };
  // An interface name with a blank: pf refuses the line that names it.
  const std::string refused =
      "Kill switch rules were not loaded: /Library/Application Support/Quillmere/pf.conf:19: "
      "syntax error\npfctl: Syntax error in config file: pf rules not loaded";
  EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun9 x"); }), refused);
  EXPECT_FALSE(enabled()) << "no reference left from disarmed";
  EXPECT_FALSE(exists(settings.pfTokenFile));
  killSwitchDisarm(settings);

  killSwitchArm(settings, kTunnel);
  const std::string token = readAll(settings.pfTokenFile);
  EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun9 x"); }), refused);
  EXPECT_TRUE(killSwitchInForce(settings)) << "the rules loaded before stay in force";
  EXPECT_EQ(readAll(settings.pfTokenFile), token);
  expectTraffic(false);
  killSwitchDisarm(settings);
  EXPECT_FALSE(enabled()) << "ours was the only reference";
}

// pf's states outlive a load: what the flush is for. Without it, a flow that
// some earlier ruleset let through would pass the kill switch's rules.
TEST_F(KillSwitchEffect, StatesOutliveALoadUntilFlushed) {
  quillmere::testing::writeAll("/tmp/pass-all.conf", "pass all\n");
  ASSERT_EQ(
      runToolChecked("/sbin/pfctl", {"-f", "/tmp/pass-all.conf"}, OnNonzeroExit::returnOutput), "");
  auto token = parseEnableToken(runToolChecked("/sbin/pfctl", {"-E"}, OnNonzeroExit::returnOutput));
  ASSERT_TRUE(token);
  Connection physical(kPeer);
  ASSERT_TRUE(physical.connected && physical.echoes());
  quillmere::testing::writeAll("/tmp/kill-switch.conf",
                               killSwitchRuleset(kTunnel, kPeer, settings.serverPort));
  ASSERT_EQ(
      runToolChecked("/sbin/pfctl", {"-f", "/tmp/kill-switch.conf"}, OnNonzeroExit::returnOutput),
      "");
  EXPECT_TRUE(physical.echoes()) << "its state survives the load";
  EXPECT_FALSE(Connection(kPeer).connected) << "a new flow is refused";
  runToolChecked("/sbin/pfctl", {"-F", "states"}, OnNonzeroExit::returnOutput);
  EXPECT_FALSE(physical.echoes()) << "flushed";
  runToolChecked("/sbin/pfctl", {"-f", "/etc/pf.conf"}, OnNonzeroExit::returnOutput);
  runToolChecked("/sbin/pfctl", {"-X", *token}, OnNonzeroExit::returnOutput);
}

// Someone replaced the rules: pf no longer enforces them, and re-arming
// restores them and ends what passed meanwhile.
TEST_F(KillSwitchEffect, ReplacedRulesAreSeenAndReArmed) {
  killSwitchArm(settings, kTunnel);
  EXPECT_TRUE(killSwitchInForce(settings));
  EXPECT_FALSE(killSwitchRearmIfReplaced(settings, kTunnel));
  runToolChecked("/sbin/pfctl", {"-f", "/etc/pf.conf"}, OnNonzeroExit::returnOutput);
  EXPECT_FALSE(killSwitchInForce(settings));
  Connection meanwhile(kPeer);
  ASSERT_TRUE(meanwhile.connected && meanwhile.echoes());
  EXPECT_TRUE(killSwitchRearmIfReplaced(settings, kTunnel));
  EXPECT_TRUE(killSwitchInForce(settings));
  EXPECT_FALSE(meanwhile.echoes());
  expectTraffic(false);
}

// Lockdown with no tunnel: the kill switch's rules without the tunnel's
// pass. With "allow LAN" a private host passes (here the far end of the link
// named as the tunnel, 10.78.0.2), but the server never does, though it lies
// in the same private range: root's UDP to its port alone.
TEST_F(KillSwitchEffect, LockdownBlocksAllButRootsWayToTheServerAndTheAllowedLan) {
  const auto server = static_cast<uint16_t>(settings.serverPort);
  lockdownBlock(settings, false);
  expectTraffic(false);
  EXPECT_FALSE(udpAnswered(kTunnelPeer, kOtherUdpPort)) << "no tunnel passes";
  EXPECT_FALSE(asNobody([&] { return udpAnswered(kPeer, server); })) << "an ordinary user";

  lockdownBlock(settings, true);
  EXPECT_TRUE(udpAnswered(kTunnelPeer, kOtherUdpPort)) << "a LAN host";
  EXPECT_TRUE(tcpConnects(kTunnelPeer, kTcpPort)) << "a LAN host";
  EXPECT_TRUE(pingAnswered(kTunnelPeer)) << "a LAN host";
  expectTraffic(false);
  EXPECT_FALSE(asNobody([&] { return udpAnswered(kPeer, server); })) << "the server is never LAN";
}

}  // namespace
}  // namespace quillmere
