// A WireGuard key as its 32 bytes: what the settings hold for the server
// and what a request's key is read into (base/validation.h).
#pragma once

#include <array>
#include <cstdint>

namespace quillmere {

using WireguardKey = std::array<uint8_t, 32>;

}  // namespace quillmere
