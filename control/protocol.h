// One request in, one reply out: the control protocol's `handle`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace quillmere {

// Never fails: every failure becomes {"ok":false,"error":<description>}.
nlohmann::ordered_json handle(const Settings& settings, std::string_view request);

// {"ok":false,"error":<error>}: the one form of every refusal.
nlohmann::ordered_json failureReply(const std::string& error);

}  // namespace quillmere
