#include "platform/descriptor_limit.h"

#include <sys/sysctl.h>
#include <sys/syslimits.h>

#include <algorithm>
#include <cstdint>

namespace quillmere::platform {

uint64_t systemDescriptorCeiling() {
  // setrlimit refuses a soft limit above OPEN_MAX, and one above
  // kern.maxfilesperproc; under launchd the hard limit is unlimited.
  uint64_t ceiling = OPEN_MAX;
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0) {
    ceiling = std::min<uint64_t>(ceiling, static_cast<uint64_t>(perProcess));
  }
  return ceiling;
}

}  // namespace quillmere::platform
