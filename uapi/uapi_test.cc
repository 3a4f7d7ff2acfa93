// The control client against a scripted server on the real socket path, for
// replies that wireguard-go itself never sends.
#include "uapi/uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/handshake.h"
#include "tests/support/uapi_server.h"

namespace quillmere {
namespace {

using testing::ScriptedUapiServer;
using testing::uapiHasHandshake;

// The key of `text`, which is valid base64 of 32 bytes.
WireguardKey key(const std::string& text) { return parseKey(text).value(); }

// Bytes 0..31, 32 times 0xfb, and a key from `wg genpsk`.
const WireguardKey sequenceKey = key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
// Written out by hand rather than made with hexKey, so the comparisons below do not check that
// function against itself. Bytes below 16 keep their leading zero, which brings 32 bytes to 64
// digits.
const std::string sequenceHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const WireguardKey fbKey = key("+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=");
const std::string fbHex = [] {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "fb";
  return hex;
}();
const WireguardKey pskKey = key("XqTAi6Wkin5SvE0yxFK6XhBBIHnaWXHQULDe1HgRDlI=");

TEST(HexKey, WritesEachByteAsTwoLowerCaseDigits) {
  // The sequence covers the bytes below 16, where 0x0a has to give "0a" and not "a"; the repeated
  // 0xfb shows that letter digits come out in lower case.
  const std::pair<WireguardKey, std::string> cases[] = {
      {sequenceKey, sequenceHex},
      {WireguardKey{}, std::string(64, '0')},
      {fbKey, fbHex},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hexKey(bytes), hex);
}

TEST(UapiSocketPath, NamesTheSocketAfterTheInterface) {
  EXPECT_EQ(uapiSocketPath("utun7"), "/var/run/wireguard/utun7.sock");
}

// Configures with fixed keys, endpoint and keepalive, so the tests that call it differ only in the
// interface name and in what waits at its socket. sequenceKey goes in as the private key and fbKey
// as the peer's public key.
void configureWithTestKeys(const std::string& interfaceName,
                           const WireguardKey& presharedKey = pskKey) {
  uapiConfigure(interfaceName, sequenceKey, fbKey, presharedKey, "203.0.113.7:63685", 25);
}

TEST(UapiConfigure, SendsTheTwelveLinesAndAcceptsErrnoZero) {
  ScriptedUapiServer server("utun3");
  // The reply has to be scripted before the client runs, because the client call below blocks this
  // thread until it has an answer. The request can be compared once that call has returned.
  server.serveOne({"errno=0\n\n"});
  EXPECT_NO_THROW(configureWithTestKeys("utun3"));
  // The blank line that ends the request is the twelfth. Order matters: lines after public_key
  // apply to that peer, so the device's own settings and replace_peers come before it.
  EXPECT_EQ(server.request(),
            "set=1\n"
            "private_key=" +
                sequenceHex +
                "\n"
                "listen_port=0\n"
                "replace_peers=true\n"
                "public_key=" +
                fbHex +
                "\n"
                "preshared_key=5ea4c08ba5a48a7e52bc4d32c452ba5e10412079da5971d050b0ded478110e52\n"
                "endpoint=203.0.113.7:63685\n"
                "persistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\n"
                "allowed_ip=0.0.0.0/0\n"
                "allowed_ip=::/0\n"
                "\n");
}

// One scripted reply and its expected outcome. The pieces are sent one after another, and with
// hang the server then leaves the connection open instead of closing it.
struct ReplyCase {
  std::string name;
  std::vector<std::string> pieces;
  bool hang;
  std::optional<int32_t> rejected;  // none: success
};

TEST(UapiConfigure, ReadsTheFirstErrnoLine) {
  // A reply without a usable errno number is reported as -1: 2147483648 is one more than an
  // int32_t can hold, and "errno= 0" fails on its blank. The number may arrive split, as "errno="
  // and then "0\n", so the pieces must be joined before a line is judged. A last line without a
  // newline still counts when the connection closes, which gives -22. With hang the client has to
  // finish although the connection never closes.
  const std::vector<ReplyCase> cases = {
      {"zero", {"errno=0\n\n"}, false, std::nullopt},
      {"zero then peer keeps the connection", {"errno=0\n\n"}, true, std::nullopt},
      {"negative", {"errno=-22\n\n"}, false, -22},
      {"plus sign", {"errno=+7\n\n"}, false, 7},
      {"empty rest", {"errno=\n\n"}, false, -1},
      {"letters", {"errno=abc\n\n"}, false, -1},
      {"blank before the digit", {"errno= 0\n\n"}, false, -1},
      {"beyond 32 bits", {"errno=2147483648\n\n"}, false, -1},
      {"no errno line", {"listen_port=51820\n\n"}, false, -1},
      {"closed without reply", {}, false, -1},
      {"earlier lines ignored, second errno never read",
       {"protocol_version=1\nerrno=5\nerrno=0\n\n"},
       false,
       5},
      {"several pieces", {"listen_port=1\n", "errno=", "0\n", "\n"}, false, std::nullopt},
      {"cut short by close", {"errno=-22"}, false, -22},
      {"never answers", {}, true, -1},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so it is destroyed before the next case takes the same
    // interface name.
    ScriptedUapiServer server("utun4");
    server.serveOne(c.pieces, c.hang);
    try {
      configureWithTestKeys("utun4");
      // Reached only when nothing was thrown, so it fails for the cases that expect a rejection.
      EXPECT_FALSE(c.rejected.has_value()) << "accepted";
    } catch (const UAPIError& error) {
      // ASSERT rather than EXPECT: it leaves the test when a success case was refused, before the
      // lines below dereference an empty optional.
      ASSERT_TRUE(c.rejected.has_value()) << error.what();
      EXPECT_EQ(error.errorCase(), UAPIError::Case::rejected);
      EXPECT_EQ(error.errnoValue(), *c.rejected);
      // The right side is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(error.what(), "The tunnel rejected its configuration (errno " +
                                  std::to_string(*c.rejected) + ").");
    }
  }
}

TEST(UapiConfigure, NoSocketMeansTheTunnelDidNotStart) {
  try {
    // No server is started for utun6, so there is no socket to connect to. That must be reported
    // as notReady, not as a rejection with an errno.
    configureWithTestKeys("utun6");
    ADD_FAILURE() << "accepted";
  } catch (const UAPIError& error) {
    EXPECT_EQ(error.errorCase(), UAPIError::Case::notReady);
    EXPECT_STREQ(error.what(), "The tunnel process did not start.");
  }
  // The same missing socket is no error for the handshake query: it answers false and does not
  // throw.
  EXPECT_FALSE(uapiHasHandshake("utun6"));
}

TEST(UapiConfigure, SocketFileWithoutListenerMeansTheTunnelDidNotStart) {
  ::mkdir("/var/run/wireguard", 0755);
  // The result of mkdir above is not checked, since the directory may already exist; if it is
  // missing, the bind below fails.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/var/run/wireguard/utun8.sock", sizeof address.sun_path - 1);
  // bind creates the socket file, and closing the descriptor does not remove it. What stays is a
  // path that exists but refuses connections, unlike the absent path of the test before. The
  // unlink at the end matters because bind fails on a path that is already there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  try {
    configureWithTestKeys("utun8");
    ADD_FAILURE() << "accepted";
  } catch (const UAPIError& error) {
    EXPECT_EQ(error.errorCase(), UAPIError::Case::notReady);
  }
  ::unlink("/var/run/wireguard/utun8.sock");
}

struct HandshakeCase {
  std::string name;
  std::vector<std::string> pieces;
  bool hang;
  bool handshake;
};

TEST(UapiHasHandshake, TrueOnlyForAPositiveHandshakeTime) {
  // One positive time among several lines is enough: 0 followed by 1700000000 is true, and an
  // empty value does not stop the search. The errno line is not needed for a true answer. A server
  // that never answers gives false, not an exception.
  const std::vector<HandshakeCase> cases = {
      {"all zero",
       {"last_handshake_time_sec=0\nlast_handshake_time_sec=0\nerrno=0\n\n"},
       false,
       false},
      {"zero then positive",
       {"last_handshake_time_sec=0\nlast_handshake_time_sec=1700000000\nerrno=0\n\n"},
       false,
       true},
      {"empty then positive",
       {"last_handshake_time_sec=\nlast_handshake_time_sec=3\n\n"},
       false,
       true},
      {"negative", {"last_handshake_time_sec=-5\n\n"}, false, false},
      {"blank before the digit", {"last_handshake_time_sec= 5\n\n"}, false, false},
      {"no handshake line", {"errno=0\n\n"}, false, false},
      {"several pieces", {"last_handshake_time_sec=", "42\n", "\n"}, false, true},
      {"cut short by close", {"last_handshake_time_sec=9"}, false, true},
      {"never answers", {}, true, false},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUapiServer server("utun5");
    server.serveOne(c.pieces, c.hang);
    EXPECT_EQ(uapiHasHandshake("utun5"), c.handshake);
    EXPECT_EQ(server.request(), "get=1\n\n");
  }
}

// Figures of a get reply as wireguard-go writes them: one peer's lines
// after the device's; sums over peers, the latest handshake.
TEST(UapiPeerReading, ReadsTheFiguresOfTheGetReply) {
  // The figures stand in the order handshake time, endpoint, received bytes, sent bytes, while
  // some replies list tx_bytes first. The last value is true in the cases whose reply holds
  // errno=0.
  struct Case {
    std::string name;
    std::string reply;
    UapiPeerReading reading;
  };
  // With two peers the handshake is the larger of 9 and 7, the bytes add up to 10 + 5 = 15 and 1 +
  // 2 = 3, and the endpoint is the last one read. A reported 0 stays 0, whereas a figure that is
  // absent or malformed, such as "-1" or " 4", stays empty.
  const std::vector<Case> cases = {
      {"one peer",
       "private_key=00\nlisten_port=51000\npublic_key=" + fbHex +
           "\nendpoint=192.0.2.1:63685\nlast_handshake_time_sec=1700000000\n"
           "last_handshake_time_nsec=5\ntx_bytes=1234\nrx_bytes=5678\n"
           "persistent_keepalive_interval=25\nerrno=0\n\n",
       {1700000000, "192.0.2.1:63685", 5678, 1234, true}},
      {"no handshake, no traffic",
       "public_key=" + fbHex +
           "\nendpoint=[2001:db8::1]:63685\nlast_handshake_time_sec=0\ntx_bytes=0\n"
           "rx_bytes=0\nerrno=0\n\n",
       {0, "[2001:db8::1]:63685", 0, 0, true}},
      {"two peers",
       "public_key=aa\nendpoint=192.0.2.1:1\nlast_handshake_time_sec=9\nrx_bytes=10\ntx_bytes=1\n"
       "public_key=bb\nendpoint=192.0.2.2:2\nlast_handshake_time_sec=7\nrx_bytes=5\ntx_bytes=2\n"
       "\n",
       {9, "192.0.2.2:2", 15, 3}},
      {"numbers that are not", "rx_bytes=-1\ntx_bytes= 4\nlast_handshake_time_sec=x\n\n", {}},
      {"no peer",
       "private_key=00\nlisten_port=51000\nerrno=0\n\n",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}},
      {"empty", "", {}},
      {"a refusal", "errno=1\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uapiPeerReading(c.reply), c.reading);
  }
}

// One set that turns the keepalive off and on again for the peer; a refusal
// is the program's errno.
TEST(UapiRestartHandshake, SendsOneSetWithTheKeepaliveOffThenOn) {
  ScriptedUapiServer server("utun3");
  server.serveOne({"errno=0\n\n"});
  EXPECT_NO_THROW(uapiRestartHandshake("utun3", fbKey, 25));
  // Both interval lines belong to the one public_key and are applied in order. wireguard-go sends
  // a keepalive at once when the interval goes from zero to nonzero, so 25 on top of 25 would not
  // trigger it. Without replace_peers the rest of the configuration stays.
  EXPECT_EQ(server.request(), "set=1\npublic_key=" + fbHex +
                                  "\npersistent_keepalive_interval=0\n"
                                  "persistent_keepalive_interval=25\n\n");

  ScriptedUapiServer refusing("utun4");
  refusing.serveOne({"errno=-22\n\n"});
  // EXPECT_THROW checks only the type, so the inner handler checks the errno first and rethrows
  // for the macro to see.
  EXPECT_THROW(
      try { uapiRestartHandshake("utun4", fbKey, 25); } catch (const UAPIError& error) {
        EXPECT_EQ(error.errnoValue(), -22);
        throw;
      },
      UAPIError);
}

}  // namespace
}  // namespace quillmere
