#include "platform/descriptor_limit.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace quillmere::platform {

uint64_t descriptorLimitTarget(uint64_t soft, uint64_t hard, uint64_t systemCeiling) {
  return std::max(soft, std::min(hard, systemCeiling));
}

uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
  const uint64_t target = descriptorLimitTarget(limit.rlim_cur, hard, systemDescriptorCeiling());
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(target);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
  return limit.rlim_cur;
}

uint64_t openDescriptorsBelow(uint64_t below) {
  // poll() marks a descriptor that is not open with POLLNVAL, and with no
  // events asked for and no wait it reports nothing else.
  std::vector<pollfd> entries(below);
  for (uint64_t fd = 0; fd < below; ++fd) entries[fd] = {static_cast<int>(fd), 0, 0};
  if (::poll(entries.data(), entries.size(), 0) < 0) return below;
  return static_cast<uint64_t>(std::count_if(
      entries.begin(), entries.end(), [](const pollfd& e) { return (e.revents & POLLNVAL) == 0; }));
}

}  // namespace quillmere::platform
