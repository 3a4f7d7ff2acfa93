// The helper's shutdown as every thread sees it. Once the shutdown has begun,
// the request in progress and the route monitor stop at their next step and
// leave the clean-up to the shutdown's own thread, which alone goes on.
#pragma once

#include <atomic>

namespace quillmere {

// The work of this thread has been stopped: by the shutdown, or because a
// sibling branch of runSideBySide (base/runner.h) failed. Of no standard
// exception class, so that no catch of std::exception swallows it: it is
// caught only where a request's reply is written, in the route monitor's
// loop and by runSideBySide's join.
class ToolRunsStopped {
 public:
  const char* what() const noexcept { return "The helper is stopping."; }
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

// The branches of one runSideBySide: the failure of one stops the others
// before their next tool run, and a group inside a branch stops with the
// group around it.
class StopGroup {
 public:
  explicit StopGroup(const StopGroup* outer) : outer_(outer) {}
  StopGroup(const StopGroup&) = delete;
  StopGroup& operator=(const StopGroup&) = delete;
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_ || (outer_ != nullptr && outer_->stopped()); }

 private:
  std::atomic<bool> stopped_{false};
  const StopGroup* outer_;
};

// The group whose stop stops this thread's work, or none.
const StopGroup* currentStopGroup();

// Makes this thread's work stop with `group` (none: with the shutdown
// alone); returns the group it stopped with before.
const StopGroup* stopWithGroup(const StopGroup* group);

// Throws ToolRunsStopped when stoppedForShutdown(), or when this thread's
// group has been stopped.
void stopHereIfStopped();

}  // namespace quillmere
