// The system log. Each line the helper writes starts "[Quillmere] ".
#pragma once

#include <string>

namespace quillmere::platform {

void systemLog(const std::string& line);

}  // namespace quillmere::platform
