// The rules that the client's key and addresses must meet before any of
// them reaches a root-run tool or the tunnel's configuration, and the values
// they are read into: each is read here once, and what follows only formats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/wireguard_key.h"

namespace quillmere {

// The client's two addresses in the tunnel network, which differ only in how
// they write its host number N: "<tunnelNetwork>N" and "<tunnelNetwork6>N in
// hex".
struct TunnelAddress {
  int host;
  bool operator==(const TunnelAddress&) const = default;
};

// The key that `text` holds in canonical standard base64: 42 digits, a digit
// whose two low bits are zero, "=", then at most one final line terminator,
// which is no part of the key. None for anything else.
std::optional<WireguardKey> parseKey(std::string_view text);

// The host number N of "<tunnelNetwork>N/32,<tunnelNetwork6>H/128": N of
// one to three decimal digits, 2 <= N <= 254, and H, one or two lower-case hex
// digits, equal to N; then at most one final line terminator. None for
// anything else.
std::optional<TunnelAddress> parseAddress(const Settings& settings, std::string_view text);

// The two addresses without prefix lengths, as the tools take them: N in
// plain decimal, and in lower-case hex.
std::string ipv4Address(const Settings& settings, TunnelAddress address);
std::string ipv6Address(const Settings& settings, TunnelAddress address);

// Whether parseKey finds a key.
bool isValidKey(std::string_view text);

// Whether parseAddress finds an address.
bool isValidAddress(const Settings& settings, std::string_view text);

}  // namespace quillmere
