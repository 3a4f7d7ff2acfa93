// The helper daemon's entry point: settings, self-test, recovery of what an
// earlier run left, shutdown on SIGTERM/SIGINT, then the control socket for
// good.
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "base/request_lock.h"
#include "base/runner.h"
#include "base/settings.h"
#include "control/self_test.h"
#include "control/server.h"
#include "platform/shutdown_signals.h"
#include "platform/system_log.h"
#include "tunnel/route_monitor.h"
#include "tunnel/tunnel.h"

namespace {

bool selfTestRequested(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) return true;
  }
  return false;
}

void shutdown(const quillmere::Settings& settings) {
  // A request in progress stops at once: its tool is killed and it starts
  // no further step, so the lock below is soon free even when a tool hangs.
  quillmere::stopToolRunsForShutdown();
  std::lock_guard<std::mutex> lock(quillmere::requestLock());
  quillmere::platform::systemLog("[Quillmere] Stopping: tearing down tunnel first.");
  try {
    quillmere::tunnelDown(settings);
  } catch (const std::exception& error) {
    // A state directory that others can change is not acted on; a kill
    // switch that could not be released keeps blocking with its record, and
    // the next start retries.
    quillmere::platform::systemLog(std::string("[Quillmere] ") + error.what());
  }
  unlink(settings.socketPath.c_str());
  // _exit: the main thread is still inside serve(); static destructors must
  // not run under it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // First: until the signal thread exists, a stop only sets a flag, so that
  // it neither ends the helper half-way through a recovery step nor is lost.
  quillmere::platform::catchShutdownSignals();
  // Built once, before any other thread exists, and never changed.
  static const quillmere::Settings settings = quillmere::deploymentSettings();
  if (selfTestRequested(argc, argv)) quillmere::runSelfTest(settings);

  // Each recovery step runs whole; a stop asked for during one is carried
  // out right after it.
  const bool tunnelPresent = quillmere::recoverAtStartup(settings, [] {
    if (quillmere::platform::shutdownSignalCaught()) shutdown(settings);
  });

  // Returns once both signals reach the signal thread, having run the
  // shutdown there if one came meanwhile; before any other thread starts.
  quillmere::platform::onShutdownSignal([] { shutdown(settings); });
  // That shutdown ends the process; nothing is to start beside it.
  while (quillmere::platform::shutdownSignalCaught()) pause();
  if (tunnelPresent) quillmere::startRouteMonitor(settings);
  quillmere::serve(settings);
}
