// The application bundle that holds the running registration tool.
#pragma once

#include <string>

namespace quillmere {

// The path as the platform's main-bundle lookup reports it; never fails.
std::string mainBundlePath();

}  // namespace quillmere
