#include "platform/descriptor_limit.h"

#include <cstdint>
#include <fstream>

namespace quillmere::platform {

uint64_t systemDescriptorCeiling() {
  // Above fs.nr_open the kernel refuses any limit.
  uint64_t ceiling = 1024 * 1024;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  return ceiling;
}

}  // namespace quillmere::platform
