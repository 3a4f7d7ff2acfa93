#include "platform/shutdown_signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace quillmere::platform {

void onShutdownSignal(std::function<void()> handler) {
  shutdown_signals::keepHandler(std::move(handler));
  // Blocked here, before any other thread starts, so every thread inherits
  // the mask: a signal from now on stays pending until sigwait takes it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Static: the thread may still be inside sem_post when the wait returns.
  static sem_t registered;
  sem_init(&registered, 0, 0);
  std::thread([set] {
    sem_post(&registered);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    shutdown_signals::runOnce();
  }).detach();
  while (sem_wait(&registered) != 0) {
  }
  // A stop that came before the mask is carried out now, on the signal
  // thread: a signal sent to the process reaches the one thread that waits
  // for it.
  if (shutdownSignalCaught()) kill(getpid(), SIGTERM);
}

}  // namespace quillmere::platform
