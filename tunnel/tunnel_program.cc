#include "tunnel/tunnel_program.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "platform/process_identity.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::seconds(1);
// The program ends within milliseconds of SIGTERM; "down" answers once it
// has, so a coarse poll would only add to every teardown.
constexpr useconds_t kPollMicroseconds = 1000;

// The launcher as the system names the program a process runs: the kernel
// names the file itself, and in the sandbox /usr/bin holds links. Resolved
// once: the launcher is a setting, its links the system's, and the lookup
// is a run of readlink per component, made for every process looked at.
std::optional<std::string> resolvedLauncher(const Settings& settings) {
  if (settings.tunnelProgramLauncher.empty()) return std::nullopt;
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> resolved;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = resolved.find(settings.tunnelProgramLauncher);
  if (known != resolved.end()) return known->second;
  std::optional<std::string> result;
  if (char* path = realpath(settings.tunnelProgramLauncher.c_str(), nullptr)) {
    result = path;
    free(path);
  }
  resolved.emplace(settings.tunnelProgramLauncher, result);
  return result;
}

bool runsCopy(const Settings& settings, pid_t pid) {
  std::optional<std::string> executable = platform::executablePath(pid);
  if (!executable) return false;
  if (*executable == settings.tunnelProgram) return true;
  if (*executable != resolvedLauncher(settings)) return false;
  return platform::firstArgument(pid) == settings.tunnelProgram;
}

// Those of `pids` that are still tunnel programs of the helper's, its own
// children's ends collected first.
std::vector<pid_t> stillRunning(const Settings& settings, const std::vector<pid_t>& pids) {
  std::vector<pid_t> running;
  for (pid_t pid : pids) {
    // A program the helper started has ended only once it is collected:
    // while it exits, its executable link goes before its descriptors
    // close, so it no longer looks like the copy yet still holds its
    // interface, which the next bring-up's program would then find taken.
    if (!tunnelProgramEnded(pid) || isTunnelProgram(settings, pid)) running.push_back(pid);
  }
  collectEndedPrograms();
  return running;
}

// Polls until none of `pids` is a tunnel program any more (each ended, or
// only a zombie is left); returns those left when `deadline` came first.
std::vector<pid_t> awaitEnd(const Settings& settings, std::vector<pid_t> pids,
                            Clock::time_point deadline) {
  for (;;) {
    pids = stillRunning(settings, pids);
    if (pids.empty() || Clock::now() >= deadline) return pids;
    usleep(kPollMicroseconds);
  }
}

}  // namespace

bool isTunnelProgram(const Settings& settings, pid_t pid) {
  return platform::runsAsRoot(pid) && runsCopy(settings, pid);
}

std::optional<pid_t> ownProgramOn(const Settings& settings, const std::string& interfaceName) {
  std::optional<pid_t> peer = uapiSocketPeer(interfaceName);
  if (!peer || !isTunnelProgram(settings, *peer)) return std::nullopt;
  return peer;
}

pid_t launchTunnelProgram(const Settings& settings, const std::string& executable) {
  const pid_t pid = startProgram(
      executable, {"utun"},
      Environment{{"WG_TUN_NAME_FILE", settings.tunNameFile}, {"WG_PROCESS_FOREGROUND", "1"}});
  // Not checked: the teardown also finds the program as a process of the
  // copy.
  (void)writeFileAtomically(settings.tunnelPidFile, std::to_string(pid) + "\n");
  return pid;
}

bool tunnelProgramEnded(pid_t pid) { return startedProgramEnded(pid); }

void confirmTunnelProgram(const Settings& settings, const std::string& interfaceName, pid_t pid) {
  if (ownProgramOn(settings, interfaceName) != std::optional<pid_t>(pid)) {
    throw HelperError::failed("The tunnel process did not start.");
  }
}

void endLaunchedTunnelProgram(pid_t pid) {
  endStartedProgram(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kTermGrace));
}

std::optional<pid_t> recordedTunnelProgram(const Settings& settings) {
  std::optional<std::string> contents = readUtf8File(settings.tunnelPidFile);
  if (!contents) return std::nullopt;
  const std::string digits = trimWhitespace(*contents);
  pid_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 1) {
    return std::nullopt;
  }
  if (!isTunnelProgram(settings, pid)) return std::nullopt;
  return pid;
}

std::vector<pid_t> runningCopies(const Settings& settings) {
  std::vector<pid_t> found;
  for (pid_t pid : platform::otherProcesses()) {
    if (isTunnelProgram(settings, pid)) found.push_back(pid);
  }
  return found;
}

void askTunnelProgramsToEnd(const Settings& settings, const std::vector<pid_t>& pids) {
  // Checked right before each signal: a PID that has been given to another
  // program since is left alone.
  for (pid_t pid : pids) {
    if (isTunnelProgram(settings, pid)) kill(pid, SIGTERM);
  }
}

void stopTunnelPrograms(const Settings& settings, const std::vector<pid_t>& pids) {
  // One deadline for all: a program that does not end (stopped, or stuck)
  // must not make the others', and the helper's, wait add up.
  std::vector<pid_t> left = awaitEnd(settings, pids, Clock::now() + kTermGrace);
  if (left.empty()) return;
  for (pid_t pid : left) {
    if (isTunnelProgram(settings, pid)) kill(pid, SIGKILL);
  }
  awaitEnd(settings, left, Clock::now() + kKillGrace);
}

}  // namespace quillmere
