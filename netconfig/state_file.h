// The helper's own state files: root-owned, mode 0600, replaced atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Writes `bytes` to a temporary file beside `path` (mode 0600, owner root),
// syncs it and renames it over `path`. Returns false, leaving `path` as it
// was, when any step fails.
bool writeStateFile(const std::string& path, std::string_view bytes);

// The whole content of `path`, or none when it cannot be read.
std::optional<std::string> readStateFile(const std::string& path);

// True when any file system entry, a dangling link included, is at `path`.
bool stateFileExists(const std::string& path);

}  // namespace quillmere
