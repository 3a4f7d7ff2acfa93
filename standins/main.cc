// One binary stands in for every macOS tool the helper runs; it is bound at
// each tool's path and picks its part from the name it was started under.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "standins/hold.h"
#include "standins/rules.h"
#include "standins/state_files.h"
#include "standins/tool.h"

namespace quillmere::standin {
namespace {

constexpr int kUsageStatus = 64;
constexpr int kInternalStatus = 70;

bool appendCall(int argc, char** argv) {
  nlohmann::json call = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) call.push_back(argv[i]);
  const std::string line =
      call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = open(kCallsLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per line keeps concurrent callers' lines whole.
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written;
}

// Serialises the calls of one tool that reads and rewrites its state files,
// while its calls that only read share the lock; held until the call exits.
void lockStateOf(const Tool& tool, const Args& args) {
  if (!tool.keepsStateFiles) return;
  int fd =
      open((kStateDir + "/." + tool.name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const bool reads = tool.onlyReads != nullptr && tool.onlyReads(args);
  if (fd >= 0) flock(fd, reads ? LOCK_SH : LOCK_EX);
}

// What SCPreferences compares to find its read stale: the file's identity
// and size (every commit writes a new file), none when there is none.
std::string preferencesSignature() {
  struct stat info;
  if (stat(kNetworkServicesPath.c_str(), &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_size);
}

void emit(const Reply& reply) {
  std::fwrite(reply.output.data(), 1, reply.output.size(), stdout);
  std::fflush(stdout);
}

int dispatch(int argc, char** argv, pid_t caller) {
  const std::string invoked = argv[0];
  const auto slash = invoked.rfind('/');
  const std::string name = slash == std::string::npos ? invoked : invoked.substr(slash + 1);

  // Never create the state directory: without it we are not inside the
  // sandbox, and nothing may touch the host.
  if (!appendCall(argc, argv)) {
    std::cerr << "quillmere-standin: cannot append to " << kCallsLogPath << ": "
              << std::strerror(errno) << "\n";
    return kInternalStatus;
  }
  const auto tool = findTool(name);
  if (!tool) {
    std::cerr << "quillmere-standin: no stand-in is called \"" << name << "\"\n";
    return kUsageStatus;
  }
  const Args args(argv + 1, argv + argc);
  if (!tool->accepts(args)) {
    std::cerr << tool->usage;
    return kUsageStatus;
  }
  Rules rules;
  try {
    rules = lookupRule(tool->path, invoked, args);
  } catch (const std::exception& error) {
    std::cerr << "quillmere-standin: " << error.what() << "\n";
    return kInternalStatus;
  }
  const bool writesPreferences = tool->writesPreferences && tool->writesPreferences(args);
  const std::optional<Hold> hold = rules.match ? rules.match->hold : std::nullopt;
  if (hold && hold->at != "start" && !(hold->at == "lock" && writesPreferences)) {
    std::cerr << "quillmere-standin: " << kRulesPath
              << ": a tool holds only at \"start\", a preferences write also at \"lock\"\n";
    return kInternalStatus;
  }
  // Before the state lock: a held call must not hold up the others.
  if (hold && hold->at == "start") {
    holdCall(*hold, caller, std::vector<std::string>(argv, argv + argc));
  }
  // A preferences write reads the preferences first (SCPreferencesCreate),
  // then takes the lock (SCPreferencesLock); the lock refuses it when
  // another write committed in between.
  const std::string readBeforeLock = writesPreferences ? preferencesSignature() : "";
  if (hold && hold->at == "lock") {
    holdCall(*hold, caller, std::vector<std::string>(argv, argv + argc));
  }
  lockStateOf(*tool, args);
  const bool realByDefault = rules.effectMode;
  Reply reply;
  if (rules.match && !rules.match->effect) {
    reply.output = rules.match->output.value_or("");
    reply.status = rules.match->status.value_or(0);
  } else if ((rules.match || realByDefault) && writesPreferences &&
             preferencesSignature() != readBeforeLock) {
    reply = {kStalePreferencesError, kStalePreferencesStatus};
  } else if (rules.match || realByDefault) {
    try {
      reply = tool->effect(args);
    } catch (const std::exception& error) {
      std::cerr << "quillmere-standin: " << name << ": " << error.what() << "\n";
      return kInternalStatus;
    }
    if (rules.match && rules.match->output) reply.output = *rules.match->output;
    if (rules.match && rules.match->status) reply.status = *rules.match->status;
  }
  emit(reply);
  return reply.status;
}

}  // namespace
}  // namespace quillmere::standin

int main(int argc, char** argv) {
  // The caller first, before it can die and leave us to another parent.
  const pid_t caller = getppid();
  if (argc < 1) return 64;
  return quillmere::standin::dispatch(argc, argv, caller);
}
