#include "platform/wake_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace quillmere::platform {

WakePipe openWakePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "Could not open a pipe");
  }
  return WakePipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace quillmere::platform
