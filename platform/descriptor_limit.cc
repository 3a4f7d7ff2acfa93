#include "platform/descriptor_limit.h"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace quillmere::platform {

uint64_t descriptorLimitTarget(uint64_t soft, uint64_t hard, uint64_t systemCeiling) {
  return std::max(soft, std::min(hard, systemCeiling));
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
