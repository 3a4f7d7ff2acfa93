#include "control/protocol.h"

#include <exception>

#include "base/errors.h"
#include "tunnel/tunnel.h"
#include "tunnel/up_request.h"

namespace quillmere {

namespace {

using Reply = nlohmann::ordered_json;

Reply up(const Settings& settings, const nlohmann::json& request) {
  auto privateKey = request.find("privateKey");
  auto address = request.find("address");
  if (privateKey == request.end() || !privateKey->is_string() || address == request.end() ||
      !address->is_string()) {
    throw HelperError::invalid("missing fields");
  }
  auto dns = request.find("dns");
  auto killSwitch = request.find("killSwitch");
  // Only a JSON boolean arms the kill switch; the protocol has no other form.
  tunnelUp(settings,
           parseUpRequest(
               settings, privateKey->get<std::string>(), address->get<std::string>(),
               dns != request.end() && dns->is_string() ? dns->get<std::string>() : "default",
               killSwitch != request.end() && killSwitch->is_boolean() && killSwitch->get<bool>()));
  return Reply{{"ok", true}, {"state", "connected"}};
}

}  // namespace

Reply failureReply(const std::string& error) { return Reply{{"ok", false}, {"error", error}}; }

Reply handle(const Settings& settings, std::string_view request) {
  nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return failureReply("Malformed request");
  auto action = parsed.find("action");
  if (action == parsed.end() || !action->is_string()) return failureReply("Malformed request");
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
                   {"killSwitch", status.killSwitchArmed}};
    }
  } catch (const std::exception& error) {
    return failureReply(error.what());
  }
  return failureReply("Unknown action");
}

}  // namespace quillmere
