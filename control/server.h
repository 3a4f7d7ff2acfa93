// The control socket: one request per connection. Connections are read side
// by side, so a client that connects and sends nothing delays no one; the
// requests are answered one at a time, round-robin by client, and at most
// 128 connections are held at once. Only root and the Quillmere app, each
// checked when accepted and again once its request is complete, are obeyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/settings.h"

namespace quillmere {

// How many connections the helper holds at once, those still sending and
// those with a complete request: at most 128, and fewer when the limit on
// descriptors would otherwise leave less than the teardown's need plus 16
// free. serve() raises the limit first and stops accepting at this bound.
size_t connectionBound(uint64_t descriptorLimit, uint64_t descriptorsInUse);
size_t connectionBound(uint64_t descriptorLimit);

// Listens on the settings' socket path and answers requests for good, each
// under the request lock.
[[noreturn]] void serve(const Settings& settings);

}  // namespace quillmere
