// launchd as it runs the helper's job, for the test rig: the parts of its
// behaviour that decide what a crash of the helper leaves behind.
//
//   quillmere-launchd [--exit-timeout SECONDS] [--throttle-interval SECONDS]
//                     -- PROGRAM [ARGUMENT...]
//
// - The job runs as the leader of a session and process group of its own,
//   its signal mask and dispositions at their defaults, as launchd spawns a
//   daemon.
// - This process is a child subreaper: what the job leaves orphaned comes
//   here and is reaped, as launchd (PID 1) reaps orphans.
// - When the job ends, whatever its status (KeepAlive true), SIGTERM goes
//   to its whole process group (AbandonProcessGroup false, the default)
//   and the job starts again, no sooner than the throttle interval (10
//   seconds by default, as launchd's) after its last start.
// - SIGTERM or SIGINT here stops the job as `launchctl bootout` does:
//   SIGTERM, then SIGKILL once the exit timeout (20 seconds by default, or
//   the plist's ExitTimeOut) has passed, SIGTERM to what is left of its
//   group, and this process exits with the job's status (128+N for a signal).
//
// Each event is one line on standard error.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::seconds exitTimeout{20};
  std::chrono::seconds throttleInterval{10};
  std::vector<char*> job;  // null-terminated
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quillmere-launchd [--exit-timeout SECONDS] [--throttle-interval SECONDS] "
               "-- PROGRAM [ARGUMENT...]\n");
  std::exit(2);
}

std::chrono::seconds seconds(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) usage();
  return std::chrono::seconds(value);
}

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--exit-timeout") == 0) {
      options.exitTimeout = seconds(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--throttle-interval") == 0) {
      options.throttleInterval = seconds(argv[i + 1]);
    } else {
      usage();
    }
  }
  if (i + 1 >= argc) usage();
  for (++i; i < argc; ++i) options.job.push_back(argv[i]);
  options.job.push_back(nullptr);
  return options;
}

void say(const std::string& line) { std::fprintf(stderr, "launchd: %s\n", line.c_str()); }

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t spawn(const Options& options) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    say(std::string("cannot start the job: ") + std::strerror(errno));
    std::exit(1);
  }
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(options.job[0], options.job.data());
    std::fprintf(stderr, "launchd: cannot run %s: %s\n", options.job[0], std::strerror(errno));
    ::_exit(127);
  }
  say("started " + std::string(options.job[0]) + " as " + std::to_string(pid));
  return pid;
}

// Reaps every child that has ended; returns the job's status when the job
// was among them.
bool reapAll(pid_t job, int& jobStatus) {
  bool jobEnded = false;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return jobEnded;
    if (pid == job) {
      jobEnded = true;
      jobStatus = status;
    }
  }
}

// Waits for the next signal, at most until `deadline` when one is given.
int nextSignal(const sigset_t& handled, const Clock::time_point* deadline) {
  for (;;) {
    int number = 0;
    if (deadline == nullptr) {
      number = ::sigwaitinfo(&handled, nullptr);
    } else {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                       static_cast<long>(nanoseconds % 1000000000)};
      number = ::sigtimedwait(&handled, nullptr, &timeout);
      if (number < 0 && errno == EAGAIN) return 0;
    }
    if (number > 0) return number;
  }
}

// Stops the job as bootout does and returns its exit code.
int stopJob(const Options& options, const sigset_t& handled, pid_t job) {
  say("stopping " + std::to_string(job) + ": SIGTERM");
  ::kill(job, SIGTERM);
  const Clock::time_point deadline = Clock::now() + options.exitTimeout;
  int status = 0;
  bool killed = false;
  while (!reapAll(job, status)) {
    if (!killed && nextSignal(handled, &deadline) == 0) {
      say("exit timeout passed: SIGKILL");
      ::kill(job, SIGKILL);
      killed = true;
    } else if (killed) {
      nextSignal(handled, nullptr);
    }
  }
  ::kill(-job, SIGTERM);
  say(std::to_string(job) + " ended with " + std::to_string(exitCodeOf(status)));
  return exitCodeOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    say(std::string("cannot reap orphans: ") + std::strerror(errno));
    return 1;
  }
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);

  Clock::time_point started = Clock::now();
  pid_t job = spawn(options);
  for (;;) {
    const int number = nextSignal(handled, nullptr);
    if (number == SIGTERM || number == SIGINT) return stopJob(options, handled, job);
    int status = 0;
    if (!reapAll(job, status)) continue;
    // The job's group goes with it, all but what left it.
    ::kill(-job, SIGTERM);
    say(std::to_string(job) + " ended with " + std::to_string(exitCodeOf(status)) +
        ": SIGTERM to its process group; KeepAlive starts it again");
    const Clock::time_point earliest = started + options.throttleInterval;
    while (Clock::now() < earliest) {
      const int early = nextSignal(handled, &earliest);
      if (early == SIGTERM || early == SIGINT) return exitCodeOf(status);
      reapAll(job, status);
    }
    started = Clock::now();
    job = spawn(options);
  }
}
