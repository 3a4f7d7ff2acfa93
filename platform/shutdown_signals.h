// Delivery of SIGTERM and SIGINT to one shutdown handler that runs on a
// serial context of its own (a dispatch queue on macOS, a thread on Linux),
// with no window at startup in which a stop is lost or ends the process
// half-way through a step.
#pragma once

#include <functional>

namespace quillmere::platform {

// main's first call: from here on SIGTERM and SIGINT only note that a stop
// was asked for, and SIGPIPE is ignored (a write to a closed peer fails
// with EPIPE instead). The steps before onShutdownSignal run whole.
void catchShutdownSignals();

// Whether SIGTERM or SIGINT has arrived since catchShutdownSignals.
bool shutdownSignalCaught();

// Creates the signal context and waits until it receives both signals; then
// runs `handler` at once, on the signal context, if a signal came before.
// From then on the first signal runs it; it never runs twice. Call before
// any other thread starts (on Linux the mask is inherited).
void onShutdownSignal(std::function<void()> handler);

// For the platforms' implementations: what both share.
namespace shutdown_signals {

// The handler catchShutdownSignals installs: sets the flag, nothing else.
void noteSignal(int signalNumber);

// Keeps `handler` for runOnce.
void keepHandler(std::function<void()> handler);

// Runs the kept handler, the first time only.
void runOnce();

}  // namespace shutdown_signals

}  // namespace quillmere::platform
