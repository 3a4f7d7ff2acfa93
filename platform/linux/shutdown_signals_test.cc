// SIGTERM and SIGINT from the first line of main: a signal before the
// signal thread exists is neither lost nor fatal, and the handler runs once
// however many signals come and whenever. Each case in a child of its own:
// the signal set-up cannot be undone.
#include "platform/shutdown_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillmere::platform {
namespace {

std::atomic<int> runs{0};

// The child's exit status: how many times the handler ran, 100 + that when
// the flag was not set by a signal that came before the signal thread.
[[noreturn]] void child(int signal, int before, int after) {
  catchShutdownSignals();
  for (int i = 0; i < before; ++i) kill(getpid(), signal);
  const bool flagged = shutdownSignalCaught();
  onShutdownSignal([] { ++runs; });
  for (int i = 0; i < after; ++i) kill(getpid(), signal);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  _exit((before > 0 && !flagged ? 100 : 0) + runs.load());
}

TEST(ShutdownSignals, TheHandlerRunsOnceWhenTheSignalCameBeforeOrAfterItsThread) {
  struct Case {
    int before;
    int after;
    int runs;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {2, 0, 1}, {1, 2, 1}, {0, 3, 1}};
  for (int signal : {SIGTERM, SIGINT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(signal) + ": " + std::to_string(c.before) + " before, " +
                   std::to_string(c.after) + " after");
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) child(signal, c.before, c.after);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), c.runs);
    }
  }
}

TEST(ShutdownSignals, SigpipeIsIgnoredFromTheFirstLine) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    catchShutdownSignals();
    int ends[2];
    if (pipe(ends) != 0) _exit(2);
    close(ends[0]);
    const bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
    _exit(failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillmere::platform
