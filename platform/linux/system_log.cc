#include "platform/system_log.h"

#include <syslog.h>

namespace quillmere::platform {

void systemLog(const std::string& line) {
  // LOG_NDELAY makes syslog connect now; lines go to /dev/log as a daemon's.
  static const bool opened = (openlog("helper", LOG_NDELAY, LOG_DAEMON), true);
  (void)opened;
  syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace quillmere::platform
