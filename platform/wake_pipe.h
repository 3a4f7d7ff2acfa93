// A pipe that wakes a thread out of poll().
#pragma once

#include "platform/unique_fd.h"

namespace quillmere::platform {

struct WakePipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Opens a pipe whose two ends are close-on-exec and non-blocking, so that a
// wake-up never waits and a drain never blocks. Throws std::system_error
// when the system refuses.
WakePipe openWakePipe();

}  // namespace quillmere::platform
