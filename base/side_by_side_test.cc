// runSideBySide: typed results, every failure accounted for, siblings
// stopped, the shutdown's stop passed on. In the sandbox, whose /dev/log
// the tests read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/runner.h"
#include "base/shutdown.h"
#include "tests/support/system_log.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/runner-side-by-side.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    clearSystemLog();
  }
  void TearDown() override { fs::remove_all(dir); }

  // A run that marks its start, then waits (at most 10 s) until `count`
  // runs have started: only runs that overlap can all finish in time.
  void meet(int index, int count) const {
    std::string script = "touch " + dir + "/started." + std::to_string(index) +
                         "; i=0; while [ $(ls " + dir + " | grep -c started) -lt " +
                         std::to_string(count) +
                         " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; [ $i -lt 1000 ]";
    runToolChecked("/bin/sh", {"-c", script});
  }

  // A tool run that leaves `name` behind if it runs at all.
  void mark(const std::string& name) const {
    runToolChecked("/bin/sh", {"-c", "touch " + dir + "/" + name});
  }

  // Waits (at most 10 s) until a sibling's failure has stopped this
  // branch's group: the order the test needs, whatever the threads' timing.
  static void waitUntilStopped() {
    for (int i = 0; !currentStopGroup()->stopped() && i < 10000; ++i) usleep(1000);
  }

  static std::vector<std::string> alsoFailed() {
    std::vector<std::string> lines;
    for (const std::string& line : systemLogMessages()) {
      if (line.rfind("[Quillmere] Also failed: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::string dir;
};

TEST_F(SideBySide, TheBranchesOverlapAndTheirResultsComeBackInTheirOrder) {
  const auto [number, nothing, text] = runSideBySide(
      [this] {
        meet(0, 3);
        return 7;
      },
      [this] { meet(1, 3); },
      [this] {
        meet(2, 3);
        return std::string("three");
      });
  EXPECT_EQ(number, 7);
  EXPECT_EQ(nothing, std::monostate());
  EXPECT_EQ(text, "three");

  const std::vector<int> items = {4, 5, 6, 7};
  const std::vector<int> doubled = runSideBySide(items, [this, &items](int item) {
    meet(item, static_cast<int>(items.size()) + 3);
    return 2 * item;
  });
  EXPECT_EQ(doubled, (std::vector<int>{8, 10, 12, 14}));
  EXPECT_TRUE(runSideBySide(std::vector<int>{}, [](int item) { return item; }).empty());
  EXPECT_EQ(runSideBySide(), std::tuple<>());
  EXPECT_TRUE(alsoFailed().empty());
}

// The third branch fails at once and stops its group; the second fails
// only after that, and the fourth is stopped before its tool run. The first
// failure in the branches' order passes on, the other is logged, and the
// stopped branch is no failure.
TEST_F(SideBySide, TheFirstFailurePassesOnTheOthersAreLoggedAndSiblingsStop) {
  std::string message = "no failure";
  try {
    runSideBySide([] { return 1; },
                  []() -> int {
                    waitUntilStopped();
                    throw ToolFailure("sh failed: first");
                  },
                  []() -> int { throw std::runtime_error("second"); },
                  [this] {
                    waitUntilStopped();
                    mark("fourth");
                  });
  } catch (const ToolFailure& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "sh failed: first");
  EXPECT_EQ(alsoFailed(), (std::vector<std::string>{"[Quillmere] Also failed: second"}));
  EXPECT_FALSE(fs::exists(dir + "/fourth")) << "the fourth branch ran a tool after the failure";

  // A group inside a branch stops with the group around it; the caller
  // after the join is no longer stopped.
  message = "no failure";
  try {
    runSideBySide(
        [this] {
          runSideBySide([this] {
            waitUntilStopped();
            mark("inner");
          });
        },
        [] { throw std::runtime_error("beside"); });
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "beside");
  EXPECT_FALSE(fs::exists(dir + "/inner"));
  EXPECT_EQ(alsoFailed().size(), 1u) << "a stop is not logged";
  EXPECT_NO_THROW(mark("after"));
}

// The shutdown kills the children of every run in progress, whichever
// thread waits for each, and refuses later runs on those threads; its own
// runs side by side still work. In a process of its own: the shutdown
// cannot be undone.
TEST_F(SideBySide, TheShutdownStopsEveryRunOnEveryThreadAndKeepsItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [this] {
    auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    };
    const std::vector<int> indices = {0, 1, 2};
    std::atomic<int> outcome{0};  // 1 stopped, 2 anything else
    std::thread request([&] {
      try {
        runSideBySide(indices, [this](int i) {
          runToolChecked("/bin/sh", {"-c", "echo $$ > " + dir + "/pid." + std::to_string(i) +
                                               "; exec sleep 20"});
        });
        outcome = 2;
      } catch (const ToolRunsStopped&) {
        outcome = 1;
      } catch (...) {
        outcome = 2;
        throw;
      }
    });
    std::vector<pid_t> pids;
    for (int tries = 0; pids.size() < 3 && tries < 1000; ++tries) {
      usleep(10000);
      pids.clear();
      for (int i : indices) {
        std::ifstream file(dir + "/pid." + std::to_string(i));
        pid_t pid = 0;
        if (file >> pid) pids.push_back(pid);
      }
    }
    if (pids.size() != 3) fail("the runs did not start");
    stopToolRunsForShutdown();
    request.join();
    if (outcome != 1) fail("the request's runs were not stopped");
    for (pid_t pid : pids) {
      if (kill(pid, 0) == 0) fail("a child outlived the shutdown");
    }
    std::thread later([&] {
      try {
        runToolChecked("/bin/true", {});
        fail("a later run on another thread was not refused");
      } catch (const ToolRunsStopped&) {
      }
    });
    later.join();
    auto run = [] { runToolChecked("/bin/true", {}); };
    runSideBySide(run, run, run);
    if (!alsoFailed().empty()) fail("a stop was logged as a failure");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmere
