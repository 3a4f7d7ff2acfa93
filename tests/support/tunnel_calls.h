// What the tunnel layer's tests share: the settings, the tools as the
// stand-ins record them, and the call with which every teardown begins (the
// system's own pf rules back).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/settings.h"
#include "tests/support/request_values.h"
#include "tunnel/up_request.h"

namespace quillmere::testing {

inline const Settings settings = deploymentSettings();

inline const std::string kIfconfig = "/sbin/ifconfig";
inline const std::string kRoute = "/sbin/route";
inline const std::string kPfctl = "/sbin/pfctl";

// The running copy of the tunnel program, as the tests find it.
inline const std::string kTunnelPattern = "Quillmere/bin/wireguard-go";

inline const std::vector<std::string> kDisarm = {kPfctl, "-f", "/etc/pf.conf"};

// The DNS backup these tests plant, and its restore as the stand-ins record
// it: the write, then its read-back, which kWifiReadsBack answers (a rule
// for the recording stand-ins) as after a restore that took.
inline const std::string kWifiBackup = R"({"Wi-Fi":["192.168.1.1"]})";
inline const std::vector<std::vector<std::string>> kWifiRestore = {
    {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"},
    {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}};
inline const nlohmann::json kWifiReadsBack = {
    {"tool", "/usr/sbin/networksetup"}, {"match", "exact"}, {"argv", {"-getdnsservers", "Wi-Fi"}},
    {"output", "192.168.1.1\n"},        {"status", 0},      {"effect", false}};

// The request of kValidKey and kValidAddress with the default resolvers.
inline UpRequest validUpRequest() {
  return parseUpRequest(settings, kValidKey, kValidAddress, "default", false);
}

}  // namespace quillmere::testing
