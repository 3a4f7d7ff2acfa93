#include "base/shutdown.h"

#include <atomic>
#include <utility>

namespace quillmere {

namespace {

std::atomic<bool> started{false};
// Set before `started` on the thread that begins the shutdown.
thread_local bool acting = false;
thread_local const StopGroup* group = nullptr;

}  // namespace

void startShutdown() {
  acting = true;
  started = true;
}

bool actingForShutdown() { return acting; }

void actForShutdown(bool actingNow) { acting = actingNow; }

bool shutdownInProgress() { return started; }

bool stoppedForShutdown() { return started && !acting; }

const StopGroup* currentStopGroup() { return group; }

const StopGroup* stopWithGroup(const StopGroup* newGroup) { return std::exchange(group, newGroup); }

void stopHereIfStopped() {
  if (stoppedForShutdown() || (group != nullptr && group->stopped())) throw ToolRunsStopped();
}

}  // namespace quillmere
