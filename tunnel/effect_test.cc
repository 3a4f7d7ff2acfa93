// A whole tunnel on the real network stack of the sandbox: the tunnel program
// makes its interface, the effect-mode stand-ins address and route it over a
// veth "physical" link whose far end is the default gateway, and the teardown
// leaves the system as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/runner.h"
#include "tests/support/recording.h"
#include "tests/support/request_values.h"
#include "tests/support/state_directory.h"
#include "tests/support/tunnel_calls.h"
#include "tests/support/watching.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const char* const kIp = "/usr/sbin/ip";
const std::string kGatewayAddress = "198.51.100.1";

json ipJson(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-j"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return json::parse(runToolChecked(kIp, all));
}

bool hasRoute(const json& routes, const std::string& dst, const std::string& dev,
              const std::string& gateway = "") {
  for (const json& route : routes) {
    if (route.value("dst", "") == dst && route.value("dev", "") == dev &&
        route.value("gateway", "") == gateway) {
      return true;
    }
  }
  return false;
}

bool routeTo(const json& routes, const std::string& dst) {
  for (const json& route : routes) {
    if (route.value("dst", "") == dst) return true;
  }
  return false;
}

class TunnelEffect : public FreshStateDirectory {
 protected:
  TunnelEffect() : FreshStateDirectory(Start::absent) {}
  void SetUp() override {
    FreshStateDirectory::SetUp();
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    gateway_ = fork();
    ASSERT_GE(gateway_, 0);
    if (gateway_ == 0) {
      char byte;
      if (unshare(CLONE_NEWNET) != 0 || write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
        _exit(1);
      runToolChecked(kIp, {"addr", "add", kGatewayAddress + "/24", "dev", "gw-phys"});
      runToolChecked(kIp, {"link", "set", "gw-phys", "up"});
      if (write(ready[1], "c", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    runToolChecked(kIp, {"link", "add", "phys0", "type", "veth", "peer", "name", "gw-phys", "netns",
                         std::to_string(gateway_)});
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    runToolChecked(kIp, {"link", "set", "lo", "up"});
    runToolChecked(kIp, {"addr", "add", "198.51.100.2/24", "dev", "phys0"});
    runToolChecked(kIp, {"link", "set", "phys0", "up"});
    runToolChecked(kIp, {"route", "add", "default", "via", kGatewayAddress});
    setStandinRules({{"mode", "effect"}, {"rules", json::array()}});
    clearStandinCalls();
    seedNetworkServices({{"Wi-Fi", true, {"192.168.1.53", "192.168.1.54"}},
                         {"Ethernet", true, {}},
                         {"Bluetooth PAN", false, {"10.0.0.1"}}});
  }
  void TearDown() override {
    tunnelDown(settings);
    if (gateway_ > 0) {
      kill(gateway_, SIGKILL);
      waitpid(gateway_, nullptr, 0);
    }
  }

  pid_t gateway_ = -1;
};

TEST_F(TunnelEffect, UpAddressesAndRoutesTheInterfaceAndDownUndoesAll) {
  const std::string servicesBefore = networkServicesFile();

  tunnelUp(settings, validUpRequest());
  std::string name = activeInterface(settings).value_or("");
  ASSERT_FALSE(name.empty());

  json link = ipJson({"addr", "show", "dev", name}).at(0);
  EXPECT_EQ(link.at("mtu"), 1420);
  std::vector<std::string> flags = link.at("flags");
  EXPECT_NE(std::find(flags.begin(), flags.end(), "POINTOPOINT"), flags.end());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
  json v4, v6;
  for (const json& address : link.at("addr_info")) {
    if (address.at("family") == "inet") v4 = address;
    if (address.at("family") == "inet6" && address.at("local") == "fd42:42:42::4") v6 = address;
  }
  ASSERT_FALSE(v4.is_null());
  EXPECT_EQ(v4.at("local"), "10.66.66.4");
  EXPECT_EQ(v4.value("address", "10.66.66.4"), "10.66.66.4");  // the peer end
  EXPECT_EQ(v4.at("prefixlen"), 32);
  ASSERT_FALSE(v6.is_null());
  EXPECT_EQ(v6.at("prefixlen"), 128);

  json routes4 = ipJson({"-4", "route", "show"});
  json routes6 = ipJson({"-6", "route", "show"});
  EXPECT_TRUE(hasRoute(routes4, "192.0.2.1", "phys0", kGatewayAddress)) << routes4;
  EXPECT_TRUE(hasRoute(routes4, "0.0.0.0/1", name)) << routes4;
  EXPECT_TRUE(hasRoute(routes4, "128.0.0.0/1", name)) << routes4;
  EXPECT_TRUE(hasRoute(routes6, "::/1", name)) << routes6;
  EXPECT_TRUE(hasRoute(routes6, "8000::/1", name)) << routes6;
  EXPECT_EQ(networkServicesState().at(0).dns,
            (std::vector<std::string>{"10.66.66.53", "10.66.66.54"}));
  ASSERT_EQ(livePidsMatching(kTunnelPattern).size(), 1u);

  tunnelDown(settings);

  EXPECT_FALSE(routeTo(ipJson({"-4", "route", "show"}), "192.0.2.1"));
  EXPECT_TRUE(eventually([] { return livePidsMatching(kTunnelPattern).empty(); }));
  EXPECT_TRUE(eventually([&] { return if_nametoindex(name.c_str()) == 0; }));
  routes4 = ipJson({"-4", "route", "show"});
  routes6 = ipJson({"-6", "route", "show"});
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) EXPECT_FALSE(routeTo(routes4, half));
  for (const char* half : {"::/1", "8000::/1"}) EXPECT_FALSE(routeTo(routes6, half));
  EXPECT_TRUE(hasRoute(routes4, "default", "phys0", kGatewayAddress));
  EXPECT_FALSE(fs::exists(settings.interfaceFile));
  EXPECT_FALSE(fs::exists(settings.tunNameFile));
  EXPECT_FALSE(fs::exists(uapiSocketPath(name)));
  EXPECT_EQ(networkServicesFile(), servicesBefore);
  // The stand-in writes resolv.conf from the database on every change.
  EXPECT_EQ(readAll("/etc/resolv.conf"), "nameserver 192.168.1.53\nnameserver 192.168.1.54\n");
}

}  // namespace
}  // namespace quillmere
