// The helper's shutdown as every thread sees it. Once the shutdown has begun,
// the request in progress and the route monitor stop at their next step and
// leave the clean-up to the shutdown's own thread, which alone goes on.
#pragma once

#include <stdexcept>

namespace quillmere {

// The shutdown has stopped the work of this thread.
class ToolRunsStopped : public std::runtime_error {
 public:
  ToolRunsStopped() : std::runtime_error("The helper is stopping.") {}
};

// Begins the shutdown; the calling thread becomes the shutdown's own. Only
// the runner calls it (stopToolRunsForShutdown in base/runner.h), under the
// lock that orders it against the start of every child.
void startShutdown();

// Whether this thread acts for the shutdown: the shutdown's own thread, and
// the threads the runner starts on its behalf (runSideBySide in
// base/runner.h), which go on when the others stop.
bool actingForShutdown();

// Makes the calling thread act for the shutdown, or not; for the threads the
// runner starts, which take their caller's part.
void actForShutdown(bool acting);

// Whether the shutdown has begun, on any thread.
bool shutdownInProgress();

// True on every thread that does not act for the shutdown once the shutdown
// has begun: the work of this thread is to stop, leaving the clean-up to
// the shutdown.
bool stoppedForShutdown();

// Throws ToolRunsStopped when stoppedForShutdown().
void stopHereIfShuttingDown();

}  // namespace quillmere
