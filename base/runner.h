// The command runner: every system tool and the tunnel program start here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

using Environment = std::map<std::string, std::string>;

// No tool may hold a request, or the helper, for longer than this.
inline constexpr std::chrono::seconds kToolRunLimit{30};

struct ToolRun {
  int waitStatus;      // as waitpid(2) reports it
  std::string output;  // standard output and standard error, as written into one pipe
};

// Runs `executable` (an absolute path, never searched, never a shell) with
// `arguments`, each element one argument, and waits for its end. Children
// inherit descriptors 0 to 2 only, with default signal dispositions.
// `environment` is laid over a copy of ours. Failures of the runner itself,
// which no caller's allowFailure hides:
// - std::system_error with the platform's text when the launch fails;
// - ToolRunTimedOut when output and exit take longer than `limit` in all
//   (the child is killed);
// - ToolRunsStopped (base/shutdown.h) once the shutdown has stopped this
//   thread's work.
ToolRun runTool(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<Environment>& environment = std::nullopt,
                std::chrono::seconds limit = kToolRunLimit);

// As runTool, and returns the output, or "" when it is not valid UTF-8.
// Throws ToolFailure "<file name> failed: <trimmed output>" on a nonzero
// status unless allowFailure.
std::string runToolChecked(const std::string& executable, const std::vector<std::string>& arguments,
                           bool allowFailure = false,
                           const std::optional<Environment>& environment = std::nullopt);

// For clean-up steps, which run whatever happened before: runs the tool and
// passes over every failure, a tool that cannot start included.
void runToolBestEffort(const std::string& executable, const std::vector<std::string>& arguments);

// Starts `executable` as a program that runs on its own, the tunnel
// program: as a tool run starts (the argv, the environment laid over ours,
// default signal handling), but in a session of its own, so that what ends
// the helper's process group (launchd after a crash) does not end it, with
// descriptors 0 to 2 on /dev/null, and never waited for: it is in no
// tool's deadline and not among the runs the shutdown's stop ends. Returns
// its PID, which stays the helper's until collectEndedPrograms or
// endStartedProgram collects it. Throws std::system_error with the
// platform's text when the launch fails, ToolRunsStopped once the shutdown
// has stopped this thread's work.
pid_t startProgram(const std::string& executable, const std::vector<std::string>& arguments,
                   const Environment& environment);

// Collects every program startProgram started that has ended, so that
// none lingers as a zombie of the helper.
void collectEndedPrograms();

// Whether `pid`, started by startProgram, has ended: collected now or
// before.
bool startedProgramEnded(pid_t pid);

// Ends `pid`, a program startProgram started and has not collected:
// SIGTERM, SIGKILL once `grace` has passed, and collects it. Does nothing
// for any other PID.
void endStartedProgram(pid_t pid, std::chrono::milliseconds grace);

// Runs every task at the same time, the first on the calling thread and
// each other on a thread of its own, and returns once all have ended: for
// tool runs whose order means nothing to the system. Each run keeps its own
// deadline; the threads act for the shutdown when the caller does, and are
// stopped by it otherwise, like the caller. Once all have ended, the first
// failure in the tasks' order passes on unchanged.
void runSideBySide(const std::vector<std::function<void()>>& tasks);

// Called by the shutdown, on its own thread, before it takes the request
// lock: begins the shutdown (base/shutdown.h), kills every child a run is
// waiting for, on whatever thread, refuses every later run on other threads
// (the request in progress stops at its next step), and bounds each of the
// shutdown's own runs at one second.
void stopToolRunsForShutdown();

// While one lives, the shutdown's tool runs on this thread (and on the
// threads of runSideBySide it starts) share `total` between them, each
// bounded by what is left of it, instead of one second each: for a step of
// many runs that must not be cut off one by one (the DNS restore, one run
// per service). Outside the shutdown it changes nothing.
class ShutdownToolBudget {
 public:
  explicit ShutdownToolBudget(std::chrono::milliseconds total);
  ~ShutdownToolBudget();
  ShutdownToolBudget(const ShutdownToolBudget&) = delete;
  ShutdownToolBudget& operator=(const ShutdownToolBudget&) = delete;
};

}  // namespace quillmere
