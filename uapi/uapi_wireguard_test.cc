// The control client against Debian's wireguard-go: the configuration it
// applies, and a real handshake with a second wireguard-go across a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/runner.h"
#include "base/text.h"
#include "tests/support/handshake.h"
#include "tests/support/wireguard_rig.h"
#include "uapi/uapi.h"

namespace quillmere {
namespace {

using testing::uapiHasHandshake;

// The key of `text`, which is valid base64 of 32 bytes.
WireguardKey key(const std::string& text) { return parseKey(text).value(); }

// Key pairs made with `wg genkey` and `wg pubkey`, a key from `wg genpsk`.
const std::string clientPrivate = "0NsYfYHAODEcAONx3p5MQX9APy58EpRiQrIWXaMavXQ=";
// Never sent to the client's own process: the dump must show it as derived from clientPrivate.
const std::string clientPublic = "pvETEersHdSwbumv1xEV2EqqIGirw1XS55sL5G0HHVk=";
const std::string serverPrivate = "MN4tC1eD1F04bjHAQ27juu4imF0ngZBd60gPeH55alc=";
const std::string serverPublic = "zicfaYuJyB3qWc3wFTLi7wM/OQ2J3kOhqf6o9E7xwxA=";
const std::string preshared = "XqTAi6Wkin5SvE0yxFK6XhBBIHnaWXHQULDe1HgRDlI=";

// Empty fields are dropped, so an index is reliable only while each column is filled; wg prints
// "(none)" or "off" for unset values.
std::vector<std::string> fields(const std::string& line) { return splitNonEmpty(line, '\t'); }

TEST(UapiWithWireguardGo, AppliesTheWholeConfiguration) {
  rig::WireguardProcess tunnel("utun7");
  // A peer from an earlier configuration must go.
  uapiSend("utun7",
           "set=1\npublic_key=" + hexKey(key(clientPublic)) + "\nallowed_ip=10.0.0.0/8\n\n");

  uapiConfigure("utun7", key(clientPrivate), key(serverPublic), key(preshared), "192.0.2.2:63685",
                25);

  // The dump has one line for the device and one for each peer, so two lines mean that the earlier
  // peer is gone.
  std::vector<std::string> lines =
      splitNonEmpty(runToolChecked("/usr/bin/wg", {"show", "utun7", "dump"}), '\n');
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> device = fields(lines[0]);
  ASSERT_EQ(device.size(), 4u);
  EXPECT_EQ(device[0], clientPrivate);
  EXPECT_EQ(device[1], clientPublic);
  // The configuration asks for listen_port=0, which lets the system choose a port; the dump shows
  // the chosen one.
  EXPECT_NE(device[2], "0");
  // After the allowed addresses come latest handshake, received bytes and sent bytes, all still 0,
  // then the keepalive.
  EXPECT_EQ(fields(lines[1]), (std::vector<std::string>{serverPublic, preshared, "192.0.2.2:63685",
                                                        "0.0.0.0/0,::/0", "0", "0", "0", "25"}));
  EXPECT_FALSE(uapiHasHandshake("utun7"));
}

TEST(UapiWithWireguardGo, RefusedConfigurationIsRejectedWithItsErrno) {
  rig::WireguardProcess tunnel("utun7");
  try {
    // The endpoint text reaches wireguard-go unchecked, and the refusal comes back as its errno.
    uapiConfigure("utun7", key(clientPrivate), key(serverPublic), key(preshared), "not an endpoint",
                  25);
    ADD_FAILURE() << "accepted";
  } catch (const UAPIError& error) {
    EXPECT_STREQ(error.what(), "The tunnel rejected its configuration (errno -22).");
  }
}

TEST(UapiWithWireguardGo, HandshakeWithAServerAcrossAVethPair) {
  rig::WireguardProcess client("utun7");
  rig::WireguardProcess server("utun9", /*ownNetwork=*/true);
  const std::string there = server.networkNamespace();
  const std::string pid = std::to_string(server.pid());

  // The pid places the far end directly in the server's network namespace, so from here on
  // qm-server can only be set up through runIn.
  runToolChecked("/usr/sbin/ip", {"link", "add", "qm-client", "type", "veth", "peer", "name",
                                  "qm-server", "netns", pid});
  runToolChecked("/usr/sbin/ip", {"address", "add", "192.0.2.1/24", "dev", "qm-client"});
  runToolChecked("/usr/sbin/ip", {"link", "set", "qm-client", "up"});
  rig::runIn(there, "/usr/sbin/ip", {"address", "add", "192.0.2.2/24", "dev", "qm-server"});
  rig::runIn(there, "/usr/sbin/ip", {"link", "set", "qm-server", "up"});
  rig::runIn(there, "/usr/sbin/ip", {"link", "set", "utun9", "up"});

  // The server is ready before the client so that it can answer the first handshake. Its peer has
  // no endpoint line, because WireGuard learns the address from the client's packets.
  ASSERT_EQ(uapiSend("utun9", "set=1\nprivate_key=" + hexKey(key(serverPrivate)) +
                                  "\nlisten_port=63685\npublic_key=" + hexKey(key(clientPublic)) +
                                  "\npreshared_key=" + hexKey(key(preshared)) +
                                  "\nallowed_ip=10.66.66.2/32\n\n"),
            "errno=0\n\n");
  uapiConfigure("utun7", key(clientPrivate), key(serverPublic), key(preshared), "192.0.2.2:63685",
                25);

  // The keepalive that starts the handshake goes out once the device is up.
  runToolChecked("/usr/sbin/ip", {"link", "set", "utun7", "up"});
  bool handshake = false;
  // Up to 100 queries with 100 ms between them, so about ten seconds before the test gives up; the
  // first success ends the wait.
  for (int i = 0; i < 100 && !handshake; ++i) {
    handshake = uapiHasHandshake("utun7");
    if (!handshake) ::usleep(100000);
  }
  EXPECT_TRUE(handshake);
  // Deleting one end of a veth pair removes the other as well.
  runToolChecked("/usr/sbin/ip", {"link", "delete", "qm-client"});
}

}  // namespace
}  // namespace quillmere
