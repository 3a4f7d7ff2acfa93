// The registration tool's logic, over any service manager.
#pragma once

#include <string>
#include <vector>

#include "register/platform/service_manager.h"
#include "register/reply.h"

namespace quillmere {

// The launchd property list of the helper daemon, shipped in the bundle.
inline constexpr const char* plistName = "com.quillmere.daemon.plist";

// Carries out one sub-command and returns the reply to print. `arguments` is
// the command line without the program path; only its first element counts,
// and none means "status". `bundlePath` is the running program's bundle.
// Refusals of the service manager end up in the reply, never as exceptions.
Reply run(const std::vector<std::string>& arguments, ServiceManager& manager,
          const std::string& bundlePath);

}  // namespace quillmere
