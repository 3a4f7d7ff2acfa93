// Arming, disarming and state of the packet-filter kill switch.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

const std::string& pfConfPath();
const std::string& pfTokenPath();

void killSwitchArm(const std::string& interfaceName, const std::string& serverHost,
                   int64_t serverPort);
void killSwitchDisarm();
bool killSwitchArmed();
void killSwitchRecoverIfStale(bool tunnelIsUp);

}  // namespace quillmere
