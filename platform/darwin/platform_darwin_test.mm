// The macOS platform services on a real Mac. What needs a fresh process (the
// descriptors a child gets, the signal queue, the log line, the bundle path
// of a copy) runs this test program again as a probe: QUILLMERE_PROBE names
// the probe, which prints its findings and exits before any test starts.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "deployment.h"
#include "platform/bundle.h"
#include "platform/code_signature.h"
#include "platform/file_digest.h"
#include "platform/process_identity.h"
#include "platform/quarantine.h"
#include "platform/shutdown_signals.h"
#include "platform/spawn.h"
#include "platform/system_log.h"

extern char** environ;

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;

// --- the probes, in the child --------------------------------------------

void probeDescriptors() {
  std::string open;
  for (int fd = 0; fd < getdtablesize(); ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open += (open.empty() ? "" : " ") + std::to_string(fd);
  }
  char line[256] = {};
  if (fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  std::printf("descriptors: %s\nstdin: %s", open.c_str(), line);
}

// One signal, sent before the sources exist (only the flag sees it) or
// right after onShutdownSignal returns (the registered source sees it):
// either way the handler runs once, on the signal queue, with no resending.
void probeSignal() {
  alarm(30);  // a handler that never runs ends the probe instead of hanging the test
  catchShutdownSignals();
  const int signal = std::atoi(std::getenv("QUILLMERE_PROBE_SIGNAL"));
  const bool before = std::string(std::getenv("QUILLMERE_PROBE_WHEN")) == "before";
  if (before) kill(getpid(), signal);
  onShutdownSignal([] {
    std::printf("queue: %s\n", dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
    std::fflush(stdout);
    _exit(0);
  });
  if (!before) kill(getpid(), signal);
  for (;;) pause();
}

bool runProbe() {
  const char* probe = std::getenv("QUILLMERE_PROBE");
  if (probe == nullptr) return false;
  const std::string name = probe;
  if (name == "descriptors") probeDescriptors();
  if (name == "signal") probeSignal();
  if (name == "log") systemLog(std::getenv("QUILLMERE_PROBE_LINE"));
  if (name == "bundle") std::printf("%s", appBundlePath().c_str());
  std::fflush(stdout);
  _exit(0);
}

// Before main: the probe must see the process as it was started.
[[maybe_unused]] const bool probed = runProbe();

// --- running a child, in the test ----------------------------------------

struct Child {
  pid_t pid = 0;
  int status = -1;
  std::string output;  // standard output and error, interleaved
};

// Runs `argv` with standard output and error on one pipe, standard input from
// another that carries `input`, and the platform's descriptor rule applied as
// the command runner applies it.
Child run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
          const std::string& input = "") {
  int out[2], in[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  short flags = 0;
  inheritOnlyStandardDescriptors(&actions, flags);
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> strings = argv;
  std::vector<char*> args;
  for (std::string& s : strings) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings = environment;
  for (char** e = environ; *e != nullptr; ++e) envStrings.push_back(*e);
  std::vector<char*> env;
  for (std::string& s : envStrings) env.push_back(s.data());
  env.push_back(nullptr);

  Child child;
  int error = posix_spawn(&child.pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(error, 0) << argv[0];
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) child.output.append(buffer, n);
  close(out[0]);
  if (error == 0) waitpid(child.pid, &child.status, 0);
  return child;
}

std::string self() {
  @autoreleasepool {
    return NSBundle.mainBundle.executablePath.fileSystemRepresentation;
  }
}

Child probe(const std::string& name, const std::vector<std::string>& environment = {},
            const std::string& program = self()) {
  std::vector<std::string> env{"QUILLMERE_PROBE=" + name};
  env.insert(env.end(), environment.begin(), environment.end());
  return run({program}, env, "from the parent\n");
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::canonical(fs::temp_directory_path()) / ("platform-darwin-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// --- the tests ---------------------------------------------------------------

TEST(Spawn, AChildHasExactlyTheStandardDescriptorsWithInputInherited) {
  const struct {
    const char* extra;  // what the parent holds open, not close-on-exec
    std::vector<int> (*open)();
  } cases[] = {
      {"nothing", [] { return std::vector<int>{}; }},
      {"a file", [] { return std::vector<int>{::open("/dev/null", O_RDONLY)}; }},
      {"a pipe",
       [] {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         return std::vector<int>{ends[0], ends[1]};
       }},
  };
  for (const auto& c : cases) {
    std::vector<int> held = c.open();
    Child child = probe("descriptors");
    EXPECT_EQ(child.output, "descriptors: 0 1 2\nstdin: from the parent\n") << c.extra;
    for (int fd : held) close(fd);
  }
}

// What the teardown asks before it signals a tunnel program: the peer of a
// connection to a listening socket, and the program a process runs.
TEST_F(Scratch, ProcessIdentityNamesThePeerAndItsProgram) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "peer.sock").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const int client = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(quillmere::platform::socketPeerPid(client), std::optional<pid_t>(getpid()));
  close(client);
  close(listener);

  const std::string program = fs::canonical(self()).string();
  EXPECT_EQ(quillmere::platform::executablePath(getpid()), std::optional<std::string>(program));
  EXPECT_EQ(quillmere::platform::runsAsRoot(getpid()), getuid() == 0 && geteuid() == 0);

  // Under another name, as argv[0] shows it.
  pid_t sleeper = 0;
  const char* argv[] = {"/tmp/not-sleep", "30", nullptr};
  ASSERT_EQ(posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, const_cast<char* const*>(argv),
                        nullptr),
            0);
  EXPECT_EQ(quillmere::platform::executablePath(sleeper), std::optional<std::string>("/bin/sleep"));
  EXPECT_EQ(quillmere::platform::firstArgument(sleeper), std::optional<std::string>(argv[0]));
  const std::vector<pid_t> others = quillmere::platform::otherProcesses();
  EXPECT_NE(std::find(others.begin(), others.end(), sleeper), others.end());
  EXPECT_EQ(std::find(others.begin(), others.end(), getpid()), others.end());
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(quillmere::platform::executablePath(sleeper), std::nullopt);
}

TEST(ShutdownSignals, EachSignalRunsTheHandlerOnTheSignalQueue) {
  for (const char* when : {"before", "after"}) {
    for (int signal : {SIGTERM, SIGINT}) {
      Child child = probe("signal", {"QUILLMERE_PROBE_SIGNAL=" + std::to_string(signal),
                                     std::string("QUILLMERE_PROBE_WHEN=") + when});
      EXPECT_EQ(child.output, "queue: com.quillmere.helper.signals\n") << signal << " " << when;
      EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
          << signal << " " << when;
    }
  }
}

TEST(SystemLog, TheLineAppearsWholeAfterTheSystemPrefix) {
  // NSLog also writes to a standard error that is not the default one:
  // "<date> <program>[<pid>:<thread>] <line>".
  for (const std::string line : {
           "[Quillmere] Stopping: tearing down tunnel first.",
           "[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.",
           "[Quillmere] %@ %d %s are not format directives here.",
       }) {
    Child child = probe("log", {"QUILLMERE_PROBE_LINE=" + line});
    std::string pidMark = "[" + std::to_string(child.pid) + ":";
    size_t at = child.output.find(pidMark);
    ASSERT_NE(at, std::string::npos) << child.output;
    size_t message = child.output.find("] ", at) + 2;
    EXPECT_EQ(child.output.substr(message), line + "\n");
  }
}

using BundlePath = Scratch;

TEST_F(BundlePath, ACopyReportsTheBundleThatHoldsIt) {
  const struct {
    const char* folder;
    const char* bundle;
  } cases[] = {
      {"X.app/Contents/MacOS", "X.app"},
      {"tools/bin", "tools/bin"},
  };
  for (const auto& c : cases) {
    fs::path copy = dir / c.folder / "platform_darwin_test";
    fs::create_directories(copy.parent_path());
    fs::copy_file(self(), copy);
    Child child = probe("bundle", {}, copy.string());
    EXPECT_EQ(child.output, (dir / c.bundle).string()) << c.folder;
  }
}

using Quarantine = Scratch;

TEST_F(Quarantine, TheMarkIsGoneAndAMissingOneIsNoError) {
  const char* mark = "com.apple.quarantine";
  const std::string value = "0081;00000000;Safari;";
  const struct {
    const char* file;
    bool marked;
  } cases[] = {{"marked", true}, {"unmarked", false}};
  for (const auto& c : cases) {
    fs::path file = dir / c.file;
    std::ofstream(file) << "tunnel program";
    if (c.marked) {
      ASSERT_EQ(setxattr(file.c_str(), mark, value.data(), value.size(), 0, 0), 0);
      ASSERT_GT(getxattr(file.c_str(), mark, nullptr, 0, 0, 0), 0);
    }
    removeQuarantine(file.string());
    EXPECT_LT(getxattr(file.c_str(), mark, nullptr, 0, 0, 0), 0) << c.file;
  }
  removeQuarantine((dir / "missing").string());
}

using CodeSignature = Scratch;

TEST_F(CodeSignature, UnsignedAdHocAndMissingPrograms) {
  // The helper's own requirement: no ad hoc signature meets it, whatever
  // its identifier.
  const std::string shipped = tunnelProgramRequirement(deployment::teamId);
  // The tests' own, which an ad hoc signature with the right identifier meets.
  const std::string identifier = "identifier \"wireguard-go\"";
  const std::vector<std::string> adHoc{"--force", "--sign", "-"};
  const std::vector<std::string> adHocNamed{"--force", "--sign", "-", "--identifier",
                                            "wireguard-go"};
  const struct {
    const char* name;
    // codesign runs on a copy of this program, one per argument list; none: no copy
    std::vector<std::vector<std::string>> codesign;
    std::string requirement;
    SignatureCheck::Outcome outcome;
    int32_t status;
  } cases[] = {
      // Signed first: the linker signs on arm64 only, and removal needs a signature.
      {"unsigned",
       {adHoc, {"--remove-signature"}},
       shipped,
       SignatureCheck::Outcome::checked,
       -67062},
      {"ad hoc", {adHoc}, shipped, SignatureCheck::Outcome::checked, -67050},
      {"ad hoc as wireguard-go", {adHocNamed}, shipped, SignatureCheck::Outcome::checked, -67050},
      {"ad hoc as wireguard-go, the tests' requirement",
       {adHocNamed},
       identifier,
       SignatureCheck::Outcome::checked,
       0},
      {"ad hoc under another name, the tests' requirement",
       {adHoc},
       identifier,
       SignatureCheck::Outcome::checked,
       -67050},
      {"missing", {}, shipped, SignatureCheck::Outcome::unreadable, 0},
      {"bad requirement",
       {adHoc},
       "anchor apple and",
       SignatureCheck::Outcome::requirementRejected,
       0},
  };
  for (const auto& c : cases) {
    fs::path program = dir / c.name;
    if (!c.codesign.empty()) fs::copy_file(self(), program);
    for (const std::vector<std::string>& arguments : c.codesign) {
      std::vector<std::string> argv{"/usr/bin/codesign"};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      argv.push_back(program.string());
      Child tool = run(argv);
      ASSERT_EQ(tool.status, 0) << c.name << ": " << tool.output;
    }
    SignatureCheck check = checkCodeSignature(program.string(), c.requirement, "");
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.status, c.status) << c.name;
  }
}

// The bundle's tunnel program as the build signed it (Homebrew's
// wireguard-go on the macOS workflow): under its own identifier, refused by
// the shipped requirement unless signed by the team, and compared with a
// copy by content.
TEST_F(CodeSignature, TheBundledTunnelProgram) {
#ifndef QUILLMERE_BUNDLED_TUNNEL
  GTEST_SKIP() << "the build has no tunnel program (QUILLMERE_TUNNEL_PROGRAM)";
#else
  const std::string bundled = QUILLMERE_BUNDLED_TUNNEL;
  SignatureCheck own = checkCodeSignature(bundled, "identifier \"wireguard-go\"", "");
  EXPECT_EQ(own.outcome, SignatureCheck::Outcome::checked);
  EXPECT_EQ(own.status, 0) << "signed with --identifier wireguard-go";
  SignatureCheck shipped =
      checkCodeSignature(bundled, tunnelProgramRequirement(deployment::teamId), "");
  EXPECT_EQ(shipped.outcome, SignatureCheck::Outcome::checked);
  if (std::getenv("QUILLMERE_TEAM_SIGNED") == nullptr) EXPECT_EQ(shipped.status, -67050);

  fs::path copy = dir / "wireguard-go";
  fs::copy_file(bundled, copy);
  int original = open(bundled.c_str(), O_RDONLY | O_CLOEXEC);
  int same = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);
  ASSERT_GE(same, 0);
  std::optional<FileDigest> a = fileDigest(original);
  std::optional<FileDigest> b = fileDigest(same);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  close(same);
  {
    std::fstream edit(copy, std::ios::in | std::ios::out | std::ios::binary);
    edit.seekp(100);
    edit.put('\x5a');
  }
  same = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<FileDigest> changed = fileDigest(same);
  ASSERT_TRUE(changed);
  EXPECT_NE(*a, *changed) << "one byte changed at equal size";
  close(same);
  close(original);
#endif
}

}  // namespace
}  // namespace quillmere::platform
