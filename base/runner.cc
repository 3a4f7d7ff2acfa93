#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/run_timing.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "platform/spawn.h"
#include "platform/system_log.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quillmere {

namespace {

std::vector<std::string> mergedEnvironment(const Environment& overlay) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (overlay.count(name) == 0) merged.push_back(text);
  }
  for (const auto& [name, value] : overlay) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The argv and environment of a child, as posix_spawn takes them.
class ChildCommand {
 public:
  ChildCommand(const std::string& executable, const std::vector<std::string>& arguments,
               const std::optional<Environment>& environment)
      : argvStrings_{executable} {
    argvStrings_.insert(argvStrings_.end(), arguments.begin(), arguments.end());
    argv_ = pointers(argvStrings_);
    if (environment) {
      envStrings_ = mergedEnvironment(*environment);
      envp_ = pointers(envStrings_);
    }
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<std::string> argvStrings_;
  std::vector<char*> argv_;
  std::vector<std::string> envStrings_;
  std::vector<char*> envp_;
};

// What every child of the helper starts with, a tool run or the tunnel
// program: descriptors 0 to 2 alone (the caller's file actions set them
// up), default handling of the signals the helper holds, no signal blocked;
// the tunnel program also in a session of its own. The helper holds
// SIGTERM, SIGINT and SIGPIPE; masks and ignored dispositions survive exec,
// and a tunnel program that ignored SIGTERM could never be ended by the
// teardown.
struct SpawnSetup {
  enum class Kind { toolRun, ownSession };

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;

  explicit SpawnSetup(Kind kind) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    if (kind == Kind::ownSession) flags |= POSIX_SPAWN_SETSID;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // After the caller's own file actions: every other descriptor closes.
  void finish() {
    platform::inheritOnlyStandardDescriptors(&actions, flags);
    posix_spawnattr_setflags(&attributes, flags);
  }
};

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShutdownToolRunLimit{1000};

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Every child that a run is waiting for, on any thread, so the shutdown can
// end those a request is stuck in. A child leaves the list in the same step
// that reaps it, so a pid here is never one the system has handed out again.
std::mutex runningMutex;
std::set<pid_t> running;
// The end of the ShutdownToolBudget this thread runs under, when one lives:
// its own, or its caller's for a thread of runSideBySide.
thread_local std::optional<Clock::time_point> budgetEnd;

// How long one of the shutdown's runs may take.
std::chrono::milliseconds shutdownRunLimit() {
  if (!budgetEnd) return kShutdownToolRunLimit;
  return std::chrono::milliseconds(millisecondsLeft(*budgetEnd));
}

class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {
    std::lock_guard<std::mutex> lock(runningMutex);
    running.insert(pid_);
    // A shutdown that began between the check at the start and the spawn
    // has not seen this child.
    if (stoppedForShutdown()) ::kill(pid_, SIGKILL);
  }
  ~RunningChild() {
    if (!reaped_) kill();
  }

  // The wait status once the child has ended, or none at the deadline. Once
  // its output has ended a tool is almost always exiting: the first pauses
  // are short, so that each run does not add a millisecond to a request.
  std::optional<int> waitUntil(Clock::time_point deadline) {
    for (useconds_t pause = 50;; pause = std::min<useconds_t>(pause * 2, 20000)) {
      if (std::optional<int> status = reap(WNOHANG)) return status;
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(pause);
    }
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    while (!reap(0)) {
    }
  }

 private:
  std::optional<int> reap(int options) {
    std::lock_guard<std::mutex> lock(runningMutex);
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, options);
    if (result == 0 || (result < 0 && errno == EINTR)) return std::nullopt;
    recordReapTiming(pid_, Clock::now());
    running.erase(pid_);
    reaped_ = true;
    return status;
  }

  pid_t pid_;
  bool reaped_ = false;
};

std::string fileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ToolRun runTool(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<Environment>& environment, std::chrono::seconds limit) {
  stopHereIfStopped();
  // The shutdown must end within its own bound however the tools behave.
  std::chrono::milliseconds bound = limit;
  if (shutdownInProgress()) bound = std::min(bound, shutdownRunLimit());
  const Clock::time_point deadline = Clock::now() + bound;

  int ends[2];
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category());
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  // macOS has no pipe2. Until these calls, a child started by another thread
  // could inherit the ends, but every child is started here, and keeps only
  // the descriptors of its file actions (platform/spawn.h).
  if (!platform::setCloseOnExec(readEnd.get()) || !platform::setCloseOnExec(writeEnd.get())) {
    throw std::system_error(errno, std::generic_category());
  }

  SpawnSetup setup(SpawnSetup::Kind::toolRun);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
  setup.finish();

  ChildCommand command(executable, arguments, environment);
  pid_t pid = 0;
  const Clock::time_point spawnedAt = Clock::now();
  int spawnError = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                               command.argv(), command.envp());
  if (spawnError != 0) throw std::system_error(spawnError, std::generic_category());
  recordSpawnTiming(pid, spawnedAt, executable);
  writeEnd.reset();
  RunningChild child(pid);

  std::string bytes;
  char buffer[4096];
  bool finished = false;
  for (;;) {
    pollfd entry{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      finished = true;
      break;
    }
  }

  std::optional<int> status = finished ? child.waitUntil(deadline) : std::nullopt;
  // A run the shutdown killed stopped; one that ended on its own is what
  // it is, whatever a sibling's failure asked since it began.
  if (!status) {
    child.kill();
    if (stoppedForShutdown()) throw ToolRunsStopped();
    throw ToolRunTimedOut(fileName(executable), std::chrono::ceil<std::chrono::seconds>(bound));
  }
  if (stoppedForShutdown()) throw ToolRunsStopped();
  return ToolRun{*status, std::move(bytes)};
}

namespace {

// The programs startProgram started that have not been collected: a PID
// here is still the helper's child, so the system has not handed it out
// again, and only these are ever waited for outside a tool run.
std::mutex startedMutex;
std::set<pid_t> started;

// True once `pid` is no child of ours to wait for (collected now or
// before); false while it runs.
bool collectIfEnded(pid_t pid, int options) {
  std::lock_guard<std::mutex> lock(startedMutex);
  if (started.count(pid) == 0) return true;
  pid_t result;
  do {
    result = ::waitpid(pid, nullptr, options);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  started.erase(pid);
  return true;
}

}  // namespace

pid_t startProgram(const std::string& executable, const std::vector<std::string>& arguments,
                   const Environment& environment) {
  stopHereIfStopped();
  SpawnSetup setup(SpawnSetup::Kind::ownSession);
  // Never a pipe of the helper's: a program that writes to a pipe whose
  // reader has gone (a crashed helper) dies of SIGPIPE.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDERR_FILENO);
  setup.finish();
  ChildCommand command(executable, arguments, environment);
  pid_t pid = 0;
  std::lock_guard<std::mutex> lock(startedMutex);
  int spawnError = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                               command.argv(), command.envp());
  if (spawnError != 0) throw std::system_error(spawnError, std::generic_category());
  started.insert(pid);
  return pid;
}

void collectEndedPrograms() {
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> lock(startedMutex);
    pids.assign(started.begin(), started.end());
  }
  for (pid_t pid : pids) collectIfEnded(pid, WNOHANG);
}

bool startedProgramEnded(pid_t pid) { return collectIfEnded(pid, WNOHANG); }

void endStartedProgram(pid_t pid, std::chrono::milliseconds grace) {
  if (collectIfEnded(pid, WNOHANG)) return;
  ::kill(pid, SIGTERM);
  const Clock::time_point deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (collectIfEnded(pid, WNOHANG)) return;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  collectIfEnded(pid, 0);
}

std::string runToolChecked(const std::string& executable, const std::vector<std::string>& arguments,
                           OnNonzeroExit onNonzeroExit,
                           const std::optional<Environment>& environment) {
  ToolRun run = runTool(executable, arguments, environment);
  std::string output = isValidUtf8(run.output) ? std::move(run.output) : std::string();
  bool succeeded = WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
  if (succeeded || onNonzeroExit == OnNonzeroExit::returnOutput) return output;
  throw ToolFailure(fileName(executable) + " failed: " + trimWhitespace(output));
}

namespace {

// The threads that run the branches of runSideBySide, kept for the life of
// the helper: starting a thread costs more than most branches' own work,
// and a request runs a few dozen branches. One starts whenever none is
// idle, so branches never wait for each other's threads (a branch may run
// a group of its own); the helper never runs more than a handful at once.
class Worker {
 public:
  // Takes `task` if this worker is idle.
  void give(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = std::move(task);
    }
    ready_.notify_one();
  }

  [[noreturn]] void serve();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> task_;
};

std::mutex idleMutex;
std::vector<Worker*> idleWorkers;

void Worker::serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return static_cast<bool>(task_); });
      task.swap(task_);
    }
    task();  // throws nothing: runBranches catches every failure
    std::lock_guard<std::mutex> lock(idleMutex);
    idleWorkers.push_back(this);
  }
}

// Runs `task` on an idle worker or a new one; false when no thread can be
// started.
bool handToWorker(std::function<void()> task) {
  Worker* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(idleMutex);
    if (!idleWorkers.empty()) {
      worker = idleWorkers.back();
      idleWorkers.pop_back();
    }
  }
  if (worker == nullptr) {
    auto fresh = std::make_unique<Worker>();
    // A worker takes no signal: the helper's stop reaches the one thread
    // that waits for it (platform/shutdown_signals.h), even from a worker
    // started before that thread, during the startup recovery. A thread
    // starts with its creator's mask.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    bool started = true;
    try {
      std::thread(&Worker::serve, fresh.get()).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) return false;
    worker = fresh.release();  // lives as long as its thread: for good
  }
  worker->give(std::move(task));
  return true;
}

}  // namespace

namespace sideBySide {

void runBranches(size_t count, const std::function<void(size_t)>& branch) {
  std::vector<std::exception_ptr> failures(count);
  std::vector<char> stopped(count, 0);  // the branch stopped, for the shutdown or a sibling
  StopGroup group(currentStopGroup());
  auto runOne = [&branch, &failures, &stopped, &group](size_t i) {
    const StopGroup* outer = stopWithGroup(&group);
    try {
      branch(i);
    } catch (const ToolRunsStopped&) {
      failures[i] = std::current_exception();
      stopped[i] = 1;
    } catch (...) {
      failures[i] = std::current_exception();
      group.stop();
    }
    stopWithGroup(outer);
  };
  const bool forShutdown = actingForShutdown();
  const std::optional<Clock::time_point> callersBudget = budgetEnd;
  std::latch ended(count > 0 ? static_cast<std::ptrdiff_t>(count - 1) : 0);
  for (size_t i = 1; i < count; ++i) {
    const bool handed = handToWorker([&runOne, &ended, i, forShutdown, callersBudget] {
      actForShutdown(forShutdown);
      budgetEnd = callersBudget;
      runOne(i);
      ended.count_down();
    });
    if (!handed) {
      runOne(i);  // no thread to be had: in turn, then
      ended.count_down();
    }
  }
  if (count > 0) runOne(0);
  ended.wait();
  // A stop that reached the caller's own work (the shutdown, or a failure
  // beside the caller's branch) passes on as the stop it is.
  stopHereIfStopped();
  std::exception_ptr first;
  for (size_t i = 0; i < count; ++i) {
    if (!failures[i] || stopped[i]) continue;
    if (!first) {
      first = failures[i];
      continue;
    }
    try {
      std::rethrow_exception(failures[i]);
    } catch (const std::exception& error) {
      platform::systemLog(std::string("[Quillmere] Also failed: ") + error.what());
    }
  }
  if (first) std::rethrow_exception(first);
  // Only stops, none of them this thread's: an enclosing group's or the
  // shutdown's, seen by a branch first.
  for (size_t i = 0; i < count; ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
  }
}

}  // namespace sideBySide

void stopToolRunsForShutdown() {
  std::lock_guard<std::mutex> lock(runningMutex);
  startShutdown();
  for (pid_t pid : running) ::kill(pid, SIGKILL);
}

ShutdownToolBudget::ShutdownToolBudget(std::chrono::milliseconds total) {
  budgetEnd = Clock::now() + total;
}

ShutdownToolBudget::~ShutdownToolBudget() { budgetEnd.reset(); }

void runToolBestEffort(const std::string& executable, const std::vector<std::string>& arguments) {
  try {
    runToolChecked(executable, arguments, OnNonzeroExit::returnOutput);
  } catch (const std::exception&) {
  }
}

}  // namespace quillmere
