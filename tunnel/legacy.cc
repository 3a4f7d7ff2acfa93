#include <unistd.h>

#include "base/files.h"
#include "base/runner.h"
#include "base/tool_paths.h"
#include "platform/system_log.h"
#include "tunnel/tunnel.h"

namespace quillmere {

namespace {

const char* const kLegacyPlist = "/Library/LaunchDaemons/com.quillmere.helper.plist";
const char* const kLegacyExecutable = "/Library/PrivilegedHelperTools/com.quillmere.helper";

}  // namespace

void removeLegacyInstall(const Settings& settings) {
  if (!exists(kLegacyPlist) && !exists(kLegacyExecutable)) return;
  platform::systemLog("[Quillmere] Removing legacy helper installation.");
  runToolBestEffort(kLaunchctl, {"bootout", "system/com.quillmere.helper"});
  unlink(kLegacyPlist);
  unlink(kLegacyExecutable);
  try {
    tunnelDown(settings);
  } catch (const std::exception& error) {
    platform::systemLog(std::string("[Quillmere] ") + error.what());
  }
}

}  // namespace quillmere
