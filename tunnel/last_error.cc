#include "tunnel/last_error.h"

#include <unistd.h>

#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "tunnel/provision.h"

namespace quillmere {

// The file: the time on its first line, the text (which may span lines, as
// a tool's output does) after it.
void recordLastError(const Settings& settings, const std::string& text) {
  try {
    assertTrustedStateDirectory(settings);
  } catch (const std::exception&) {
    return;
  }
  if (!exists(settings.stateDir)) return;
  (void)writeFileAtomically(settings.lastErrorFile, utcIso8601(std::time(nullptr)) + "\n" + text);
}

void clearLastError(const Settings& settings) { unlink(settings.lastErrorFile.c_str()); }

std::optional<LastError> lastError(const Settings& settings) {
  std::optional<std::string> contents = readUtf8File(settings.lastErrorFile);
  if (!contents) return std::nullopt;
  const size_t end = contents->find('\n');
  if (end == std::string::npos || end == 0) return std::nullopt;
  return LastError{contents->substr(end + 1), contents->substr(0, end)};
}

}  // namespace quillmere
