#include "base/shutdown.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace quillmere {

namespace {

std::mutex stateMutex;
std::atomic<bool> started{false};
std::thread::id shutdownThread;

}  // namespace

void startShutdown() {
  std::lock_guard<std::mutex> lock(stateMutex);
  shutdownThread = std::this_thread::get_id();
  started = true;
}

bool shutdownInProgress() { return started; }

bool stoppedForShutdown() {
  if (!started) return false;
  std::lock_guard<std::mutex> lock(stateMutex);
  return std::this_thread::get_id() != shutdownThread;
}

void stopHereIfShuttingDown() {
  if (stoppedForShutdown()) throw ToolRunsStopped();
}

}  // namespace quillmere
