// Whole-file access for the helper's state files and the files it reads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The whole content of `path`, or none when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// As readFile, and none when the content is not valid UTF-8.
std::optional<std::string> readUtf8File(const std::string& path);

// Replaces the file at `path` whole or not at all. A fresh file is made
// beside it under a temporary name, owner-only and close-on-exec; `writer`
// fills it through the descriptor it is given; it is synced; `check`, when
// given, looks at it by its temporary name; then it gets `mode`, is renamed
// over `path`, and the folder is synced. Throws std::system_error (the
// system's text) when a step of its own fails; what `writer` or `check`
// throws passes through unchanged. On any failure the temporary file is
// gone and `path` is as it was.
void replaceFile(const std::string& path, mode_t mode, const std::function<void(int fd)>& writer,
                 const std::function<void(const std::string& temporary)>& check = nullptr);

// Replaces `path` with `bytes` through replaceFile: mode `mode`, owner and
// group root (as far as the process may give them). Returns false, leaving
// `path` as it was, when any step fails.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::string_view bytes,
                                       mode_t mode = 0600);

// True when `path` names an existing file, following symbolic links.
bool exists(const std::string& path);

// True when any file system entry, a dangling link included, is at `path`.
bool entryExists(const std::string& path);

}  // namespace quillmere
