#include "platform/shutdown_signals.h"

#include <dispatch/dispatch.h>
#include <signal.h>

namespace quillmere::platform {

namespace {

dispatch_semaphore_t registered;

}  // namespace

void onShutdownSignal(std::function<void()> handler) {
  shutdown_signals::keepHandler(std::move(handler));
  static dispatch_queue_t signalQueue =
      dispatch_queue_create("com.quillmere.helper.signals", DISPATCH_QUEUE_SERIAL);
  registered = dispatch_semaphore_create(0);
  // The handler of catchShutdownSignals stays: a signal source sees every
  // signal whatever its disposition, but "the set up of a dispatch source's
  // underlying event-delivery mechanism occurs asynchronously", and a signal
  // before that is seen only by the handler's flag.
  for (int signalNumber : {SIGTERM, SIGINT}) {
    // Held for the life of the process: a released source stops delivering.
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0, signalQueue);
    dispatch_source_set_registration_handler_f(
        source, [](void*) { dispatch_semaphore_signal(registered); });
    dispatch_source_set_event_handler_f(source, [](void*) { shutdown_signals::runOnce(); });
    dispatch_resume(source);
  }
  for (int source = 0; source < 2; ++source) {
    dispatch_semaphore_wait(registered, DISPATCH_TIME_FOREVER);
  }
  if (shutdownSignalCaught()) {
    dispatch_async_f(signalQueue, nullptr, [](void*) { shutdown_signals::runOnce(); });
  }
}

}  // namespace quillmere::platform
