#include "tunnel/tunnel_program.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process_identity.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::seconds(1);
// The program ends within milliseconds of SIGTERM; "down" answers once it
// has, so a coarse poll would only add to every teardown.
constexpr useconds_t kPollMicroseconds = 1000;

// Polls until `pid` no longer runs the copy (it ended, or only a zombie is
// left for its parent to collect); false when `grace` ran out first.
bool awaitEnd(const std::string& copy, pid_t pid, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (platform::runsExecutable(pid, copy)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(kPollMicroseconds);
  }
  return true;
}

}  // namespace

std::optional<pid_t> ownProgramOn(const Settings& settings, const std::string& interfaceName) {
  std::optional<pid_t> peer = uapiSocketPeer(interfaceName);
  if (!peer || !platform::runsExecutable(*peer, settings.tunnelProgram)) return std::nullopt;
  return peer;
}

void recordTunnelProgram(const Settings& settings, const std::string& interfaceName) {
  std::optional<pid_t> pid = ownProgramOn(settings, interfaceName);
  if (!pid) throw HelperError::failed("The tunnel process did not start.");
  // Not checked: the teardown also finds the program through its interface.
  (void)writeFileAtomically(settings.tunnelPidFile, std::to_string(*pid) + "\n");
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
  if (!platform::runsExecutable(pid, settings.tunnelProgram)) return std::nullopt;
  return pid;
}

std::vector<pid_t> runningCopies(const Settings& settings) {
  return platform::processesRunning(settings.tunnelProgram);
}

void askTunnelProgramToEnd(const Settings& settings, pid_t pid) {
  // Checked right before the signal, as in stopTunnelProgram.
  if (platform::runsExecutable(pid, settings.tunnelProgram)) kill(pid, SIGTERM);
}

void stopTunnelProgram(const Settings& settings, pid_t pid) {
  const std::string& copy = settings.tunnelProgram;
  // Checked right before each signal: a PID that has been given to another
  // program since is left alone.
  if (!platform::runsExecutable(pid, copy)) return;
  kill(pid, SIGTERM);
  if (awaitEnd(copy, pid, kTermGrace)) return;
  if (!platform::runsExecutable(pid, copy)) return;
  kill(pid, SIGKILL);
  awaitEnd(copy, pid, kKillGrace);
}

}  // namespace quillmere
