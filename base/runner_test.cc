#include "base/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/shutdown.h"

namespace quillmere {
namespace {

std::string shell(const std::string& script, bool allowFailure = false,
                  const std::optional<Environment>& environment = std::nullopt) {
  return runToolChecked("/bin/sh", {"-c", script}, allowFailure, environment);
}

std::string failureOf(const std::string& script) {
  try {
    shell(script);
  } catch (const ToolFailure& error) {
    return error.what();
  }
  return "no failure";
}

TEST(Sh, ReturnsEverythingWrittenToEitherStreamUnchanged) {
  EXPECT_EQ(shell("printf 'one\\ntwo\\n'"), "one\ntwo\n");
  EXPECT_EQ(shell("printf 'out ' ; printf 'err' >&2 ; printf ' out'"), "out err out");
  EXPECT_EQ(shell("printf '  spaced  \\n'"), "  spaced  \n");
  EXPECT_EQ(shell("exit 0"), "");
  EXPECT_EQ(shell("head -c 300000 /dev/zero | tr '\\0' x").size(), 300000u);
}

TEST(Sh, EachElementIsOneArgumentAndNoShellIsInvolved) {
  EXPECT_EQ(runToolChecked("/bin/echo", {"a b", "$HOME", "*", "; id"}), "a b $HOME * ; id\n");
}

TEST(Sh, NonzeroStatusMessages) {
  EXPECT_EQ(shell("printf 'gone\\n'; exit 1", true), "gone\n");
  const std::pair<std::string, std::string> cases[] = {
      {"printf ' text of failure \\n\\n'; exit 1", "sh failed: text of failure"},
      {"printf 'a\\nb\\n' >&2; exit 3", "sh failed: a\nb"},
      {"exit 2", "sh failed: "},
      {"printf '\\377\\376'; exit 1", "sh failed: "},
      {"kill -TERM $$", "sh failed: "},
  };
  for (const auto& [script, message] : cases) EXPECT_EQ(failureOf(script), message) << script;
  EXPECT_EQ(shell("printf '\\377'", true), "") << "invalid UTF-8 reads as empty";
}

TEST(Sh, LaunchFailureIsThePlatformsTextWhateverAllowFailureSays) {
  for (bool allowFailure : {false, true}) {
    try {
      runToolChecked("/nonexistent/tool", {}, allowFailure);
      ADD_FAILURE() << "no launch error";
    } catch (const std::system_error& error) {
      EXPECT_STREQ(error.what(), "No such file or directory");
    }
  }
}

TEST(Sh, EnvironmentIsLaidOverACopyOfOurs) {
  setenv("QUILLMERE_SH_TEST", "inherited", 1);
  setenv("QUILLMERE_SH_KEPT", "kept", 1);
  EXPECT_EQ(shell("printf '%s %s' \"$QUILLMERE_SH_TEST\" \"$QUILLMERE_SH_KEPT\""),
            "inherited kept");
  EXPECT_EQ(shell("printf '%s %s' \"$QUILLMERE_SH_TEST\" \"$QUILLMERE_SH_KEPT\"", false,
                  Environment{{"QUILLMERE_SH_TEST", "given"}}),
            "given kept");
}

// A tool that never finishes is killed at the deadline, whether it still
// writes its output or has closed it, and the run fails whatever the
// caller's allowFailure: a hung tool must hold neither a request nor the
// shutdown.
TEST(RunTool, AToolThatDoesNotFinishIsKilledAtTheDeadline) {
  const std::string pidFile = "/tmp/runner-test-hung.pid";
  for (const std::string& script :
       {"echo $$ > " + pidFile + "; exec sleep 60",
        "echo $$ > " + pidFile + "; exec >/dev/null 2>&1; exec sleep 60"}) {
    SCOPED_TRACE(script);
    std::string message = "no failure";
    try {
      runTool("/bin/sh", {"-c", script}, std::nullopt, std::chrono::seconds(1));
    } catch (const ToolRunTimedOut& error) {
      message = error.what();
    }
    EXPECT_EQ(message, "sh failed: did not finish within 1 second");
    std::ifstream file(pidFile);
    pid_t pid = 0;
    file >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the child is gone";
    std::filesystem::remove(pidFile);
  }
  EXPECT_STREQ(ToolRunTimedOut("pfctl", kToolRunLimit).what(),
               "pfctl failed: did not finish within 30 seconds");
}

class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/runner-side-by-side.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A run that marks its start, then waits (at most 10 s) until `count`
  // runs have started: only runs that overlap can all finish in time.
  std::function<void()> meetingRun(int index, int count) const {
    std::string script = "touch " + dir + "/started." + std::to_string(index) +
                         "; i=0; while [ $(ls " + dir + " | grep -c started) -lt " +
                         std::to_string(count) +
                         " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; [ $i -lt 1000 ]";
    return [script] { runToolChecked("/bin/sh", {"-c", script}); };
  }

  std::string dir;
};

TEST_F(SideBySide, TheRunsOverlapAndAllEndBeforeItReturns) {
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(meetingRun(i, 4));
  EXPECT_NO_THROW(runSideBySide(tasks));
  EXPECT_NO_THROW(runSideBySide({}));
}

TEST_F(SideBySide, TheFirstFailureInTheTasksOrderPassesOnOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  std::vector<std::function<void()>> tasks = {
      [&] { ended++; },
      [&] {
        runToolChecked("/bin/sh", {"-c", "sleep 0.2; echo first >&2; exit 1"});
        ended++;
      },
      [&] {
        ended++;
        throw std::runtime_error("second");
      },
      [&] {
        runToolChecked("/bin/sh", {"-c", "sleep 0.3"});
        ended++;
      },
  };
  std::string message = "no failure";
  try {
    runSideBySide(tasks);
  } catch (const ToolFailure& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "sh failed: first");
  EXPECT_EQ(ended, 3) << "every task that could end had ended";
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
    std::vector<std::function<void()>> sleeps;
    for (int i = 0; i < 3; ++i) {
      sleeps.push_back([this, i] {
        runToolChecked("/bin/sh", {"-c", "echo $$ > " + dir + "/pid." + std::to_string(i) +
                                             "; exec sleep 20"});
      });
    }
    std::atomic<int> outcome{0};  // 1 stopped, 2 anything else
    std::thread request([&] {
      try {
        runSideBySide(sleeps);
        outcome = 2;
      } catch (const ToolRunsStopped&) {
        outcome = 1;
      } catch (...) {
        outcome = 2;
      }
    });
    std::vector<pid_t> pids;
    for (int tries = 0; pids.size() < 3 && tries < 1000; ++tries) {
      usleep(10000);
      pids.clear();
      for (int i = 0; i < 3; ++i) {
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
    try {
      auto run = [] { runToolChecked("/bin/true", {}); };
      runSideBySide({run, run, run});
    } catch (...) {
      fail("the shutdown's own runs side by side failed");
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmere
