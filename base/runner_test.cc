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

std::string shell(const std::string& script, OnNonzeroExit onNonzeroExit = OnNonzeroExit::fail,
                  const std::optional<Environment>& environment = std::nullopt) {
  return runToolChecked("/bin/sh", {"-c", script}, onNonzeroExit, environment);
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
  EXPECT_EQ(shell("printf 'gone\\n'; exit 1", OnNonzeroExit::returnOutput), "gone\n");
  const std::pair<std::string, std::string> cases[] = {
      {"printf ' text of failure \\n\\n'; exit 1", "sh failed: text of failure"},
      {"printf 'a\\nb\\n' >&2; exit 3", "sh failed: a\nb"},
      {"exit 2", "sh failed: "},
      {"printf '\\377\\376'; exit 1", "sh failed: "},
      {"kill -TERM $$", "sh failed: "},
  };
  for (const auto& [script, message] : cases) EXPECT_EQ(failureOf(script), message) << script;
  EXPECT_EQ(shell("printf '\\377'", OnNonzeroExit::returnOutput), "")
      << "invalid UTF-8 reads as empty";
}

TEST(Sh, LaunchFailureIsThePlatformsTextWhateverAllowFailureSays) {
  for (OnNonzeroExit onNonzeroExit : {OnNonzeroExit::fail, OnNonzeroExit::returnOutput}) {
    try {
      runToolChecked("/nonexistent/tool", {}, onNonzeroExit);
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
  EXPECT_EQ(shell("printf '%s %s' \"$QUILLMERE_SH_TEST\" \"$QUILLMERE_SH_KEPT\"",
                  OnNonzeroExit::fail, Environment{{"QUILLMERE_SH_TEST", "given"}}),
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

}  // namespace
}  // namespace quillmere
