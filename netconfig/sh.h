// The command runner: every system tool and the tunnel program start here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

using Environment = std::map<std::string, std::string>;

// Runs `executable` (an absolute path, never searched, never a shell) with
// `arguments`, each element one argument. Returns standard output and
// standard error as written into one pipe, or "" when not valid UTF-8.
// Throws std::system_error with the platform's text when the launch fails,
// and NetConfigError "<file name> failed: <trimmed output>" on a nonzero
// status unless allowFailure. `environment` is laid over a copy of ours.
std::string sh(const std::string& executable, const std::vector<std::string>& arguments,
               bool allowFailure = false,
               const std::optional<Environment>& environment = std::nullopt);

}  // namespace quillmere
