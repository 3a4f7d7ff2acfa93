#include "control/protocol.h"

#include <exception>

#include "base/errors.h"
#include "tunnel/tunnel.h"
#include "tunnel/up_request.h"

namespace quillmere {

namespace {

using Reply = nlohmann::ordered_json;

Reply failure(const std::string& error) { return Reply{{"ok", false}, {"error", error}}; }

// An optional switch of a request ("killSwitch", "allowLan"): only a JSON
// boolean true turns it on; the protocol has no other form.
bool option(const nlohmann::json& request, const char* name) {
  auto member = request.find(name);
  return member != request.end() && member->is_boolean() && member->get<bool>();
}

Reply up(const Settings& settings, const nlohmann::json& request) {
  auto privateKey = request.find("privateKey");
  auto address = request.find("address");
  if (privateKey == request.end() || !privateKey->is_string() || address == request.end() ||
      !address->is_string()) {
    throw HelperError::invalid("missing fields");
  }
  auto dns = request.find("dns");
  tunnelUp(
      settings,
      parseUpRequest(settings, privateKey->get<std::string>(), address->get<std::string>(),
                     dns != request.end() && dns->is_string() ? dns->get<std::string>() : "default",
                     option(request, "killSwitch"), option(request, "allowLan")));
  return Reply{{"ok", true}, {"state", "connected"}};
}

// {"action":"lockdown","enabled":B,"allowLan":B}: "enabled" must be a JSON
// boolean, since a malformed one must neither lift lockdown nor turn it on.
Reply lockdown(const Settings& settings, const nlohmann::json& request) {
  auto enabled = request.find("enabled");
  if (enabled == request.end() || !enabled->is_boolean()) {
    throw HelperError::invalid("missing fields");
  }
  tunnelLockdown(settings, enabled->get<bool>(), option(request, "allowLan"));
  return Reply{{"ok", true}, {"lockdown", enabled->get<bool>()}};
}

}  // namespace

Reply handle(const Settings& settings, std::string_view request) {
  nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return failure("Malformed request");
  auto action = parsed.find("action");
  if (action == parsed.end() || !action->is_string()) return failure("Malformed request");
  const std::string& name = action->get_ref<const std::string&>();
  try {
    if (name == "up") return up(settings, parsed);
    if (name == "down") {
      tunnelDown(settings);
      return Reply{{"ok", true}, {"state", "disconnected"}};
    }
    if (name == "status") {
      TunnelStatus status = tunnelStatus(settings);
      return Reply{{"ok", true},
                   {"state", status.connected ? "connected" : "disconnected"},
                   {"killSwitch", status.killSwitchArmed},
                   {"lockdown", status.lockdown},
                   {"allowLan", status.allowLan}};
    }
    if (name == "lockdown") return lockdown(settings, parsed);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  return failure("Unknown action");
}

}  // namespace quillmere
