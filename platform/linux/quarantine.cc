#include "platform/quarantine.h"

#include <sys/xattr.h>

namespace quillmere::platform {

void removeQuarantine(const std::string& path) {
  // Linux has no such mark; the call is kept so the two builds do the same
  // steps, and its result is ignored as on macOS.
  (void)removexattr(path.c_str(), "com.apple.quarantine");
}

}  // namespace quillmere::platform
