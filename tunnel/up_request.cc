/*
 * Checks an "up" request's strings one after another and returns them as typed values, throwing at
 * the first bad one, so no partly filled request reaches the bring-up.
 */
#include "tunnel/up_request.h"

#include "base/errors.h"

namespace quillmere {

UpRequest parseUpRequest(const Settings& settings, const std::string& privateKey,
                         const std::string& address, const std::string& dnsFilter, bool killSwitch,
                         bool allowLan) {
  std::optional<WireguardKey> key = parseKey(privateKey);
  if (!key) throw HelperError::invalid("private key");
  std::optional<TunnelAddress> addresses = parseAddress(settings, address);
  if (!addresses) throw HelperError::invalid("address");
  // Only a name found among the settings' sets passes; no default set stands in for an unknown
  // one.
  auto resolvers = settings.dnsSets.find(dnsFilter);
  if (resolvers == settings.dnsSets.end()) throw HelperError::invalid("dns filter");
  // The resolvers are copied, so the request does not depend on the settings' lifetime.
  return UpRequest{*key, *addresses, resolvers->second, dnsFilter, killSwitch, allowLan};
}

}  // namespace quillmere
