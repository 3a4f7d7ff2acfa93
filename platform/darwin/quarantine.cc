/*
 * Removes the quarantine attribute from a path, ignoring failure, such as its absence.
 */
#include "platform/quarantine.h"

#include <sys/xattr.h>

namespace quillmere::platform {

void removeQuarantine(const std::string& path) {
  (void)removexattr(path.c_str(), "com.apple.quarantine", 0);
}

}  // namespace quillmere::platform
