#include "platform/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quillmere::platform {

namespace {

sigset_t heldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

void holdSignals() {
  // Blocked in the main thread before any other thread starts, so every
  // thread inherits the mask and only sigwait below ever receives them.
  sigset_t set = heldSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onShutdownSignal(std::function<void()> handler) {
  std::thread([handler = std::move(handler)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    handler();
  }).detach();
}

}  // namespace quillmere::platform
