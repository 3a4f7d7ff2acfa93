// The application bundle that contains the running helper.
#pragma once

#include <string>

namespace quillmere::platform {

std::string appBundlePath();

}  // namespace quillmere::platform
