// The kill switch's packet-filter ruleset.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

std::string killSwitchRuleset(const std::string& interfaceName, const std::string& serverHost,
                              int64_t serverPort);

}  // namespace quillmere
