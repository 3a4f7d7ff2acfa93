// Addressing of the tunnel interface and the routes that send all traffic
// into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

struct AddressPair {
  std::string v4;
  std::string v6;
};

std::string currentDefaultGateway();
std::optional<AddressPair> splitAddresses(const std::string& address);
void configureInterface(const std::string& interfaceName, const std::string& address, int64_t mtu);
void installRoutes(const std::string& interfaceName, const std::string& serverHost,
                   const std::string& gateway);
void removeRoutes(const std::string& interfaceName, const std::string& serverHost);

}  // namespace quillmere
