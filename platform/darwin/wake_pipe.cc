#include "platform/wake_pipe.h"

#include <errno.h>
#include <unistd.h>

#include <system_error>

namespace quillmere::platform {

WakePipe openWakePipe() {
  // No pipe2 here; the runner's children close every descriptor past 2
  // anyway (POSIX_SPAWN_CLOEXEC_DEFAULT), so the gap before the flags are
  // set is harmless.
  int ends[2];
  if (pipe(ends) != 0) {
    throw std::system_error(errno, std::system_category(), "Could not open a pipe");
  }
  WakePipe wake{UniqueFd(ends[0]), UniqueFd(ends[1])};
  if (!setCloseOnExec(wake.readEnd.get()) || !setNonBlocking(wake.readEnd.get()) ||
      !setCloseOnExec(wake.writeEnd.get()) || !setNonBlocking(wake.writeEnd.get())) {
    throw std::system_error(errno, std::system_category(), "Could not set up a pipe");
  }
  return wake;
}

}  // namespace quillmere::platform
