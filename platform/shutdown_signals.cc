#include "platform/shutdown_signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace quillmere::platform {

namespace {

volatile sig_atomic_t caught = 0;
std::function<void()> kept;
std::once_flag ran;

}  // namespace

namespace shutdown_signals {

void noteSignal(int /*signalNumber*/) { caught = 1; }

void keepHandler(std::function<void()> handler) { kept = std::move(handler); }

void runOnce() {
  std::call_once(ran, [] {
    if (kept) kept();
  });
}

}  // namespace shutdown_signals

void catchShutdownSignals() {
  struct sigaction action {};
  action.sa_handler = shutdown_signals::noteSignal;
  sigemptyset(&action.sa_mask);
  // A slow call that a stop interrupts goes on; the step finishes whole.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool shutdownSignalCaught() { return caught != 0; }

}  // namespace quillmere::platform
