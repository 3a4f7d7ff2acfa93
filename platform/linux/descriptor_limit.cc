#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdint>
#include <fstream>

namespace quillmere::platform {

uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Above fs.nr_open the kernel refuses any limit.
  uint64_t ceiling = 1024 * 1024;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
  const uint64_t target = descriptorLimitTarget(limit.rlim_cur, hard, ceiling);
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(target);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
  return limit.rlim_cur;
}

}  // namespace quillmere::platform
