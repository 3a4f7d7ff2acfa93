// The helper daemon's entry point: configuration, self-test, recovery of
// what an earlier run left, shutdown on SIGTERM/SIGINT, then the control
// socket for good.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "control/self_test.h"
#include "control/server.h"
#include "killswitch/killswitch.h"
#include "main/config.h"
#include "platform/shutdown_signals.h"
#include "platform/system_log.h"
#include "tunnel/tunnel.h"

namespace {

bool selfTestRequested(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) return true;
  }
  return false;
}

void shutdown() {
  // Waits for a request in progress: both work on the same system state.
  std::lock_guard<std::mutex> lock(quillmere::requestLock());
  quillmere::platform::systemLog("[Quillmere] Stopping: tearing down tunnel first.");
  quillmere::tunnelDown();
  unlink(quillmere::socketPath.c_str());
  // _exit: the main thread is still inside serve(); static destructors must
  // not run under it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  quillmere::setConfiguration();
  if (selfTestRequested(argc, argv)) quillmere::runSelfTest();

  quillmere::removeLegacyInstall();
  quillmere::killSwitchRecoverIfStale(quillmere::tunnelStatus());

  quillmere::platform::holdSignals();
  quillmere::platform::onShutdownSignal(shutdown);
  quillmere::serve();
}
