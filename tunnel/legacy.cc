#include <sys/stat.h>
#include <unistd.h>

#include "netconfig/sh.h"
#include "platform/system_log.h"
#include "tunnel/tunnel.h"

namespace quillmere {

namespace {

const char* const legacyPlist = "/Library/LaunchDaemons/com.quillmere.helper.plist";
const char* const legacyExecutable = "/Library/PrivilegedHelperTools/com.quillmere.helper";

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

}  // namespace

void removeLegacyInstall() {
  if (!exists(legacyPlist) && !exists(legacyExecutable)) return;
  platform::systemLog("[Quillmere] Removing legacy helper installation.");
  try {
    sh("/bin/launchctl", {"bootout", "system/com.quillmere.helper"}, true);
  } catch (const std::exception&) {
  }
  unlink(legacyPlist);
  unlink(legacyExecutable);
  tunnelDown();
}

}  // namespace quillmere
