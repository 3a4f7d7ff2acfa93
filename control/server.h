// The control socket: one connection at a time, one request each.
#pragma once

#include <mutex>

namespace quillmere {

// Held around the handling of each request and around the shutdown
// teardown, so a signal that arrives during a request waits for its end.
std::mutex& requestLock();

[[noreturn]] void serve();

}  // namespace quillmere
