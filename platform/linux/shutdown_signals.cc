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
  sem_t registered;
  sem_init(&registered, 0, 0);
  std::thread([set, &registered] {
    sem_post(&registered);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    shutdown_signals::runOnce();
  }).detach();
  while (sem_wait(&registered) != 0) {
  }
  sem_destroy(&registered);
  // A stop that came before the mask: carried out now, on the signal thread's
  // behalf (a signal sent to the process reaches the one thread that waits for it).
  if (shutdownSignalCaught()) kill(getpid(), SIGTERM);
}

}  // namespace quillmere::platform
