#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/syslimits.h>

#include <algorithm>
#include <cstdint>

namespace quillmere::platform {

uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // setrlimit refuses a soft limit above OPEN_MAX, and one above
  // kern.maxfilesperproc; under launchd the hard limit is unlimited.
  uint64_t ceiling = OPEN_MAX;
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0) {
    ceiling = std::min<uint64_t>(ceiling, static_cast<uint64_t>(perProcess));
  }
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
  const uint64_t target = descriptorLimitTarget(limit.rlim_cur, hard, ceiling);
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(target);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
  return limit.rlim_cur;
}

}  // namespace quillmere::platform
