// The built tool run as a whole process against the Linux stand-in registry.
// Runs inside the sandbox: the registry folder and /tmp are private there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path installedBundle = "/Applications/Quillmere.app";
const fs::path registry = QUILLMERE_SERVICE_REGISTRY_DIR;

struct Outcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

Outcome runTool(const fs::path& program, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  if (spawned == 0) {
    // The tool writes one short line to each at most, far below a pipe's capacity.
    outcome.out = readAll(out[0]);
    outcome.err = readAll(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ(spawned, 0) << program;
  return outcome;
}

// Exit status 0, nothing on standard error, exactly one line on standard
// output, read back with a JSON reader.
json runToLine(const fs::path& program, const std::vector<std::string>& arguments) {
  Outcome outcome = runTool(program, arguments);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(outcome.out.empty());
  if (outcome.out.empty()) return nullptr;
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << outcome.out;
  return json::parse(outcome.out);
}

class RegisterProcessTest : public testing::Test {
 protected:
  void SetUp() override { fs::remove_all(registry); }

  // A writable copy of the bundle at `bundle` with the tool in it, and the
  // daemon's property list when `withPlist`.
  fs::path copyBundle(const fs::path& bundle, bool withPlist) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(installedBundle / "Contents/MacOS/register", bundle / "Contents/MacOS/register",
                  fs::copy_options::overwrite_existing);
    if (withPlist) {
      fs::create_directories(bundle / "Contents/Library/LaunchDaemons");
      fs::copy_file(QUILLMERE_PLIST_FIXTURE,
                    bundle / "Contents/Library/LaunchDaemons/com.quillmere.daemon.plist",
                    fs::copy_options::overwrite_existing);
    }
    return bundle / "Contents/MacOS/register";
  }
};

TEST_F(RegisterProcessTest, InstalledBundleWithoutThePlistReportsNotFound) {
  const fs::path tool = installedBundle / "Contents/MacOS/register";
  Outcome raw = runTool(tool, {});
  EXPECT_EQ(
      raw.out,
      "{\"ok\":true,\"status\":\"notFound\",\"bundle\":\"\\/Applications\\/Quillmere.app\"}\n");
  EXPECT_EQ(raw.exitStatus, 0);
  EXPECT_EQ(raw.err, "");

  EXPECT_EQ(
      runToLine(tool, {"register"}),
      json({{"ok", false},
            {"status", "notFound"},
            {"error", "No property list com.quillmere.daemon.plist in the application bundle"},
            {"bundle", "/Applications/Quillmere.app"}}));
  EXPECT_FALSE(fs::exists(registry / "registered"));
}

TEST_F(RegisterProcessTest, RegisterAwaitsApprovalThenEnabledThenUnregisters) {
  const fs::path bundle = "/tmp/lifecycle/Quillmere.app";
  const fs::path tool = copyBundle(bundle, true);

  EXPECT_EQ(runToLine(tool, {"status"}),
            json({{"ok", true}, {"status", "notRegistered"}, {"bundle", bundle.string()}}));
  EXPECT_EQ(runToLine(tool, {"unregister"}),
            json({{"ok", false},
                  {"status", "notRegistered"},
                  {"error", "The daemon com.quillmere.daemon.plist is not registered"}}));
  EXPECT_EQ(runToLine(tool, {"register"}), json({{"ok", true},
                                                 {"status", "requiresApproval"},
                                                 {"error", nullptr},
                                                 {"bundle", bundle.string()}}));

  // The user approves in System Settings, outside the tool.
  std::ofstream(registry / "approved").close();
  EXPECT_EQ(
      runToLine(tool, {"register", "ignored"}),
      json({{"ok", true}, {"status", "enabled"}, {"error", nullptr}, {"bundle", bundle.string()}}));
  EXPECT_EQ(runToLine(tool, {"Status"}),
            json({{"ok", true}, {"status", "enabled"}, {"bundle", bundle.string()}}));
  EXPECT_EQ(runToLine(tool, {"unregister"}), json({{"ok", true}, {"status", "notRegistered"}}));
}

TEST_F(RegisterProcessTest, OpenSettingsPrintsExactlyOkTrue) {
  const fs::path tool = installedBundle / "Contents/MacOS/register";
  Outcome outcome = runTool(tool, {"open-settings"});
  EXPECT_EQ(outcome.out, "{\"ok\":true}\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 0);
  std::stringstream opened;
  opened << std::ifstream(registry / "opened").rdbuf();
  EXPECT_EQ(opened.str(), "Login Items\n");
}

TEST_F(RegisterProcessTest, BundlePathComesBackFromTheLine) {
  struct Case {
    std::string folder;
    std::string readBack;
  };
  const std::vector<Case> cases = {
      {"/tmp/Zo\xc3\xab \"quoted\" back\\slash", "/tmp/Zo\xc3\xab \"quoted\" back\\slash"},
      // Not UTF-8: the line stays valid JSON with U+FFFD in place of the byte.
      {"/tmp/bad\xff"
       "byte",
       "/tmp/bad\xef\xbf\xbd"
       "byte"},
  };
  for (const Case& c : cases) {
    const fs::path tool = copyBundle(fs::path(c.folder) / "Quillmere.app", false);
    json line = runToLine(tool, {});
    EXPECT_EQ(
        line,
        json({{"ok", true}, {"status", "notFound"}, {"bundle", c.readBack + "/Quillmere.app"}}))
        << c.folder;
  }
}

}  // namespace
