// The root-owned, signature-checked copy of the bundle's tunnel program.
#pragma once

#include <string>

#include "base/settings.h"

namespace quillmere {

// Refuses a state directory or binDir that is not root's alone, then copies
// the bundle's tunnel program (a regular file, never a link) into binDir
// when the copy is missing or its content differs, checks its signature and
// ownership, and returns its path. Throws HelperError naming what is wrong;
// nothing is written before the checks of the directories and the source.
std::string provisionWireguardGo(const Settings& settings);

// Throws HelperError::insecure unless the state directory and binDir, where
// they exist, are real directories that only root can change: the check
// that every path reading or writing the helper's state makes first.
void assertTrustedStateDirectory(const Settings& settings);

// mkdir -p, each directory it creates owned by 0:0 with mode 0755; what
// fails shows in the first write there.
void createRootDirectories(const std::string& path);

// Whether the files open at `a` and `b` hold the same bytes (a streamed
// digest of each; offsets untouched).
bool sameContent(int a, int b);

// Throws HelperError unless the file at `path` is signed by the maker's
// team; the messages name `at`.
void verifySignature(const Settings& settings, const std::string& path, const std::string& at);
inline void verifySignature(const Settings& settings, const std::string& at) {
  verifySignature(settings, at, at);
}

// Throws HelperError unless `path` is owned by root and writable by no one
// else; the messages name `at`.
void assertRootOwnedExecutable(const std::string& path, const std::string& at);
inline void assertRootOwnedExecutable(const std::string& path) {
  assertRootOwnedExecutable(path, path);
}

}  // namespace quillmere
