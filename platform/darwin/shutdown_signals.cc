#include "platform/shutdown_signals.h"

#include <dispatch/dispatch.h>
#include <signal.h>

#include <vector>

namespace quillmere::platform {

void holdSignals() {
  // Ignored, so neither signal ends the process by its default action; the
  // dispatch sources below still see them. SIGPIPE: a client that has gone
  // away makes write fail with EPIPE instead.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

void onShutdownSignal(std::function<void()> handler) {
  static dispatch_queue_t signalQueue =
      dispatch_queue_create("com.quillmere.helper.signals", DISPATCH_QUEUE_SERIAL);
  // Held for the life of the process: a released source stops delivering.
  static std::vector<dispatch_source_t> shutdownSources;
  static std::function<void()> shutdown;
  shutdown = std::move(handler);
  for (int signalNumber : {SIGTERM, SIGINT}) {
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0, signalQueue);
    dispatch_source_set_event_handler_f(source, [](void*) { shutdown(); });
    dispatch_resume(source);
    shutdownSources.push_back(source);
  }
}

}  // namespace quillmere::platform
