// A client's request through `handle`, down to the tunnel layer, which a
// recorder stands in for: no tool runs. The reply must be encodable, and
// the recorded calls and the reply must be what the request asked for: a
// bring-up only with values that pass the validators, read by them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/validation.h"
#include "control/protocol.h"
#include "fuzz/require.h"
#include "fuzz/tunnel_recorder.h"

namespace quillmere {
namespace {

const Settings& settings() {
  static const Settings built = deploymentSettings();
  return built;
}

// The string member `name` of `request`, if it is an object that has one.
std::optional<std::string> stringMember(const nlohmann::json& request, const char* name) {
  if (!request.is_object()) return std::nullopt;
  auto member = request.find(name);
  if (member == request.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Whether the member `name` is JSON true (a number 1 is not).
bool isTrue(const nlohmann::json& request, const char* name) {
  auto member = request.find(name);
  return member != request.end() && *member == true && member->is_boolean();
}

// The bring-up an "up" request asks for: its key and address as the
// validators read them, the set its filter names ("default" when it has no
// string), and a kill switch only for JSON true. None when a value fails.
std::optional<UpRequest> expectedUp(const nlohmann::json& request) {
  std::optional<std::string> key = stringMember(request, "privateKey");
  std::optional<std::string> address = stringMember(request, "address");
  if (!key || !address) return std::nullopt;
  std::optional<WireguardKey> keyBytes = parseKey(*key);
  std::optional<TunnelAddress> addresses = parseAddress(settings(), *address);
  const std::string filter = stringMember(request, "dns").value_or("default");
  auto set = settings().dnsSets.find(filter);
  if (!keyBytes || !addresses || set == settings().dnsSets.end()) return std::nullopt;
  return UpRequest{*keyBytes,
                   *addresses,
                   set->second,
                   filter,
                   isTrue(request, "killSwitch"),
                   isTrue(request, "allowLan")};
}

// What a "lockdown" request asks for: "enabled" as a JSON boolean, and the
// local networks only for JSON true. None without such an "enabled".
std::optional<std::pair<bool, bool>> expectedLockdown(const nlohmann::json& request) {
  auto enabled = request.find("enabled");
  if (enabled == request.end() || !enabled->is_boolean()) return std::nullopt;
  return std::pair{enabled->get<bool>(), isTrue(request, "allowLan")};
}

}  // namespace
}  // namespace quillmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view request(reinterpret_cast<const char*>(data), size);
  TunnelRecord& record = tunnelRecord();
  record = TunnelRecord{};
  // Both answers of each status question, chosen cheaply by the input.
  record.connected = size % 2 == 1;
  record.armed = size % 3 == 0;
  record.lockdownOn = size % 5 == 0;
  record.lanPassed = size % 7 == 0;

  // handle never fails, and the server must be able to send what it says.
  nlohmann::ordered_json reply = handle(settings(), request);
  (void)reply.dump();

  const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  const std::string action = stringMember(parsed, "action").value_or("");
  const std::optional<UpRequest> up =
      action == "up" ? expectedUp(parsed) : std::optional<UpRequest>();
  const std::optional<std::pair<bool, bool>> lockdown =
      action == "lockdown" ? expectedLockdown(parsed) : std::nullopt;
  std::vector<std::string> expected;
  if (up) expected = {"tunnelUp"};
  if (lockdown) expected = {"tunnelLockdown"};
  if (action == "down") expected = {"tunnelDown"};
  if (action == "status") expected = {"tunnelStatus"};
  require(record.calls == expected, "each action reaches the tunnel layer as it names");

  require(reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean(),
          "every reply says whether it succeeded");
  const bool ok = reply["ok"].get<bool>();
  require(ok == (action == "down" || action == "status" || record.up.has_value() ||
                 record.lockdown.has_value()),
          "only a known action succeeds, and up and lockdown only past their checks");
  if (!ok) require(reply.contains("error") && reply["error"].is_string(), "a refusal says why");
  require(record.up == up, "up passes the values as the validators read them");
  require(record.lockdown == lockdown, "lockdown passes its switches as the protocol reads them");
  if (lockdown) require(reply["lockdown"] == lockdown->first, "lockdown answers its new state");
  if (action == "status") {
    require(reply["state"] == (record.connected ? "connected" : "disconnected") &&
                reply["killSwitch"] == record.armed && reply["lockdown"] == record.lockdownOn &&
                reply["allowLan"] == record.lanPassed,
            "status reports what the tunnel layer answers");
  }
  return 0;
}
