// The command runner: every system tool and the tunnel program start here.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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
// which no caller's OnNonzeroExit hides:
// - std::system_error with the platform's text when the launch fails;
// - ToolRunTimedOut when output and exit take longer than `limit` in all
//   (the child is killed);
// - ToolRunsStopped (base/shutdown.h) once the shutdown has stopped this
//   thread's work.
ToolRun runTool(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<Environment>& environment = std::nullopt,
                std::chrono::seconds limit = kToolRunLimit);

// What a nonzero exit status of a tool run means to its caller.
enum class OnNonzeroExit {
  fail,          // the run fails with the tool's words
  returnOutput,  // the caller reads the output, whatever the status
};

// As runTool, and returns the output, or "" when it is not valid UTF-8.
// Throws ToolFailure "<file name> failed: <trimmed output>" on a nonzero
// status when `onNonzeroExit` says fail.
std::string runToolChecked(const std::string& executable, const std::vector<std::string>& arguments,
                           OnNonzeroExit onNonzeroExit = OnNonzeroExit::fail,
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

namespace sideBySide {

// The one loop under both forms of runSideBySide: runs branch(0) on the
// calling thread and branch(i) for each other i on a thread of its own.
void runBranches(size_t count, const std::function<void(size_t)>& branch);

template <typename Result>
using Slot = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

template <typename Branch, typename... Arguments>
Slot<std::invoke_result_t<Branch&, Arguments...>> call(Branch& branch, Arguments&&... arguments) {
  if constexpr (std::is_void_v<std::invoke_result_t<Branch&, Arguments...>>) {
    branch(std::forward<Arguments>(arguments)...);
    return {};
  } else {
    return branch(std::forward<Arguments>(arguments)...);
  }
}

template <typename... Branches, size_t... At>
std::tuple<Slot<std::invoke_result_t<Branches&>>...> run(std::index_sequence<At...>,
                                                         Branches&... branches) {
  std::tuple<std::optional<Slot<std::invoke_result_t<Branches&>>>...> slots;
  const std::array<std::function<void()>, sizeof...(Branches)> calls = {
      [&slots, &branches] { std::get<At>(slots).emplace(call(branches)); }...};
  runBranches(sizeof...(Branches), [&calls](size_t i) { calls[i](); });
  return {std::move(*std::get<At>(slots))...};
}

}  // namespace sideBySide

// Runs every branch at the same time, the first on the calling thread and
// each other on a thread of its own, and returns their results once all
// have ended (std::monostate for a branch that returns nothing): for tool
// runs whose order means nothing to the system. Each run keeps its own
// deadline; the threads act for the shutdown when the caller does, and are
// stopped by it otherwise, like the caller.
//
// A branch that fails asks the others to stop before their next tool run
// (they throw ToolRunsStopped there). Once all have ended, the first
// failure in the branches' order passes on unchanged, and each other one is
// logged ("[Quillmere] Also failed: <text>"); a branch that only stopped is
// no failure. The caller's own stop (the shutdown, or a failure beside the
// branch that called) passes on as ToolRunsStopped.
template <typename... Branches>
std::tuple<sideBySide::Slot<std::invoke_result_t<Branches&>>...> runSideBySide(
    Branches... branches) {
  return sideBySide::run(std::index_sequence_for<Branches...>(), branches...);
}

// The same for one branch per item, `branch(item)` for each: the results in
// the items' order.
template <typename Item, typename Branch>
std::vector<sideBySide::Slot<std::invoke_result_t<Branch&, const Item&>>> runSideBySide(
    const std::vector<Item>& items, Branch branch) {
  using Result = sideBySide::Slot<std::invoke_result_t<Branch&, const Item&>>;
  std::vector<std::optional<Result>> slots(items.size());
  sideBySide::runBranches(items.size(), [&items, &branch, &slots](size_t i) {
    slots[i].emplace(sideBySide::call(branch, items[i]));
  });
  std::vector<Result> results;
  results.reserve(items.size());
  for (std::optional<Result>& slot : slots) results.push_back(std::move(*slot));
  return results;
}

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
