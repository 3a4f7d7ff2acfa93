#include "control/protocol.h"

#include <exception>

#include "base/errors.h"
#include "tunnel/tunnel.h"
#include "tunnel/up_request.h"

namespace quillmere {

namespace {

using Reply = nlohmann::ordered_json;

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

// A figure its source did not give is null.
template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// "ok", "state" and "killSwitch" first, as before the figures, and the
// kill switch's modes; then, while an interface is recorded, what the
// system says of it; last the last failure.
Reply statusReply(const TunnelStatus& status) {
  Reply reply{{"ok", true},
              {"state", status.connected ? "connected" : "disconnected"},
              {"killSwitch", status.killSwitchInForce},
              {"lockdown", status.lockdown},
              {"allowLan", status.allowLan}};
  if (const std::optional<TunnelHealth>& health = status.health) {
    reply["interface"] = health->interfaceName;
    reply["endpoint"] = orNull(health->endpoint);
    reply["gateway"] = orNull(health->gateway);
    reply["handshakeAge"] = orNull(health->handshakeAge);
    reply["rxBytes"] = orNull(health->rxBytes);
    reply["txBytes"] = orNull(health->txBytes);
    reply["dns"] = orNull(health->dns);
    reply["since"] = orNull(health->since);
  }
  reply["lastError"] = status.lastError
                           ? Reply{{"text", status.lastError->text}, {"at", status.lastError->at}}
                           : Reply(nullptr);
  return reply;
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
    if (name == "status") return statusReply(tunnelStatus(settings));
    if (name == "lockdown") return lockdown(settings, parsed);
  } catch (const std::exception& error) {
    return failureReply(error.what());
  }
  return failureReply("Unknown action");
}

}  // namespace quillmere
