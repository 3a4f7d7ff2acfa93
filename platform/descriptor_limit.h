// The process's limit on open descriptors.
#pragma once

#include <cstdint>

namespace quillmere::platform {

// The soft limit to ask for: as high as the hard limit and the system's
// own per-process ceiling allow, never lower than `soft` already is.
// `hard` may be "unlimited" (UINT64_MAX): launchd starts daemons so.
uint64_t descriptorLimitTarget(uint64_t soft, uint64_t hard, uint64_t systemCeiling);

// The system's own ceiling on a process's soft limit, above which
// setrlimit refuses (macOS: OPEN_MAX and kern.maxfilesperproc; Linux:
// fs.nr_open). Each platform gives its own.
uint64_t systemDescriptorCeiling();

// Raises the soft limit to descriptorLimitTarget and returns the soft limit
// then in force.
uint64_t raiseDescriptorLimit();

// How many of the descriptors 0 to `below` - 1 are open, in one call.
uint64_t openDescriptorsBelow(uint64_t below);

}  // namespace quillmere::platform
