// The Linux stand-in for SMAppService: a registry of daemons kept in one
// folder, approved by someone else creating the file "approved" there.
#pragma once

#include <memory>
#include <string>

#include "register/platform/service_manager.h"

namespace quillmere {

// A daemon is known only while `bundlePath` holds its property list in
// Contents/Library/LaunchDaemons; registering it records it in the registry.
std::unique_ptr<ServiceManager> registryServiceManager(const std::string& registryDir,
                                                       const std::string& bundlePath);

}  // namespace quillmere
