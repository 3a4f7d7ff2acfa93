// The shutdown's bounds on tool runs: one second each, or a share of a
// budget that a step of many runs gets for itself. In a program of its own:
// the shutdown cannot be undone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "base/errors.h"
#include "base/runner.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool finishes(const std::string& seconds) {
  try {
    ToolRun run = runTool("/bin/sleep", {seconds});
    return WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
  } catch (const ToolRunTimedOut&) {
    return false;
  }
}

TEST(ShutdownToolBudget, RunsShareItInsteadOfOneSecondEach) {
  stopToolRunsForShutdown();  // this thread is the shutdown's
  EXPECT_FALSE(finishes("1.2")) << "one second each outside a budget";
  {
    ShutdownToolBudget budget(milliseconds(2000));
    EXPECT_TRUE(finishes("1.2")) << "longer than one second within the budget";
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(finishes("5")) << "cut at what is left of the budget";
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
  }
  EXPECT_FALSE(finishes("1.2")) << "one second each again after the budget";
}

// A step run side by side (the DNS restore, one service per thread) keeps
// its budget on every thread; the other steps keep one second each.
TEST(ShutdownToolBudget, ThreadsOfARunSideBySideShareTheirCallersBudget) {
  stopToolRunsForShutdown();
  const auto [within, beside] = runSideBySide(
      [] {
        ShutdownToolBudget budget(milliseconds(2000));
        return runSideBySide([] { return finishes("1.2"); }, [] { return finishes("1.2"); });
      },
      [] { return finishes("1.2"); });
  EXPECT_TRUE(std::get<0>(within));
  EXPECT_TRUE(std::get<1>(within));
  EXPECT_FALSE(beside) << "a step beside it keeps one second per run";
}

}  // namespace
}  // namespace quillmere
