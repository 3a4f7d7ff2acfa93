// The download-quarantine mark that the system puts on fetched files.
#pragma once

#include <string>

namespace quillmere::platform {

// Removes the "com.apple.quarantine" attribute; a missing one is no error.
void removeQuarantine(const std::string& path);

}  // namespace quillmere::platform
