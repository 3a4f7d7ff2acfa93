#include "base/shutdown.h"

#include <atomic>

namespace quillmere {

namespace {

std::atomic<bool> started{false};
// Set before `started` on the thread that begins the shutdown.
thread_local bool acting = false;

}  // namespace

void startShutdown() {
  acting = true;
  started = true;
}

bool actingForShutdown() { return acting; }

void actForShutdown(bool actingNow) { acting = actingNow; }

bool shutdownInProgress() { return started; }

bool stoppedForShutdown() { return started && !acting; }

void stopHereIfShuttingDown() {
  if (stoppedForShutdown()) throw ToolRunsStopped();
}

}  // namespace quillmere
