#include "base/run_timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quillmere {

namespace {

// Opened once; -1 when the variable is absent or the file cannot be opened.
int timingLog() {
  static const int fd = [] {
    const char* path = std::getenv("QUILLMERE_RUN_TIMING_LOG");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  }();
  return fd;
}

long long nanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// One write per line, so lines from several threads never interleave.
void appendLine(const char* kind, long long first, long long second, const char* tool = nullptr) {
  char line[160];
  int length = tool == nullptr ? std::snprintf(line, sizeof line, "%s %d %lld %lld\n", kind,
                                               static_cast<int>(::getpid()), first, second)
                               : std::snprintf(line, sizeof line, "%s %d %lld %lld %.60s\n", kind,
                                               static_cast<int>(::getpid()), first, second, tool);
  if (length > 0)
    (void)!::write(timingLog(), line,
                   std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

}  // namespace

bool runTimingEnabled() { return timingLog() >= 0; }

void recordRequestTiming(std::chrono::steady_clock::time_point begin,
                         std::chrono::steady_clock::time_point end) {
  if (runTimingEnabled()) appendLine("request", nanoseconds(begin), nanoseconds(end));
}

void recordSpawnTiming(pid_t pid, std::chrono::steady_clock::time_point at,
                       const std::string& executable) {
  if (!runTimingEnabled()) return;
  const size_t slash = executable.rfind('/');
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  appendLine("spawn", pid, nanoseconds(at), name.c_str());
}

void recordReapTiming(pid_t pid, std::chrono::steady_clock::time_point at) {
  if (runTimingEnabled()) appendLine("reap", pid, nanoseconds(at));
}

}  // namespace quillmere
