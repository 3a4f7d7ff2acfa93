// The tests' one way of starting a program: the helper, the register tool,
// wireguard-go, a program under another name. The child reads /dev/null and
// inherits no descriptor beyond 0 to 2.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

struct Launch {
  // argv[0] is the program's absolute path; it is never searched.
  std::vector<std::string> argv;
  // Entries laid over a copy of our environment.
  std::map<std::string, std::string> environment = {};
  // Standard output and error go to /dev/null instead of ours.
  bool quiet = false;
  // When set, this program runs and argv[0] only names the process, as
  // its command line shows it.
  std::string executable = {};
  // The program leads a process group of its own, as launchd starts a
  // daemon, so that it and the tools it runs can be ended together.
  bool ownProcessGroup = false;
};

// Starts the program and returns its PID without waiting for anything.
// Throws std::runtime_error naming the program when it cannot start.
pid_t startProcess(const Launch& launch);

// Throws std::runtime_error when the signal cannot be sent.
void signalProcess(pid_t pid, int signal);

// Ends a process started with ownProcessGroup and every tool it has
// started: SIGKILL to the group, then waits until its last member is gone,
// so no tool of it still runs (or still writes a record) afterwards.
void endProcessGroup(pid_t leader);

// Waits for the process to end and returns its wait status.
int waitProcess(pid_t pid);

// The wait status of a process that has ended, none while it runs.
std::optional<int> endedStatus(pid_t pid);

// As endedStatus, once the process ends within 10 seconds: a test that
// waits for a process it expects to end fails instead of hanging.
std::optional<int> waitWithin10Seconds(pid_t pid);

struct ProcessRun {
  int status;          // wait status
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs the program to its end and captures each output stream on its own.
ProcessRun runProcess(const Launch& launch);

}  // namespace quillmere::testing
