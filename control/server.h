// The control socket: one request per connection. Connections are read side
// by side, so a client that connects and sends nothing delays no one; the
// requests are answered one at a time, in the order they arrived whole.
#pragma once

#include "base/settings.h"

namespace quillmere {

// Listens on the settings' socket path and answers requests for good, each
// under the request lock.
[[noreturn]] void serve(const Settings& settings);

}  // namespace quillmere
