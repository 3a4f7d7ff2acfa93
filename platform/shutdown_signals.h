// Delivery of SIGTERM and SIGINT to one shutdown handler that runs on a
// serial context of its own (a dispatch queue on macOS, a thread on Linux).
#pragma once

#include <functional>

namespace quillmere::platform {

// Stops SIGTERM, SIGINT and SIGPIPE from acting on the process by default;
// from then on a write to a closed peer fails with EPIPE instead.
void holdSignals();

// Runs `handler` once on the signal context when SIGTERM or SIGINT arrives.
// Call after holdSignals().
void onShutdownSignal(std::function<void()> handler);

}  // namespace quillmere::platform
