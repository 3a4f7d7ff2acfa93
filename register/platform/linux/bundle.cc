#include "register/platform/bundle.h"

#include <unistd.h>

#include <climits>

namespace quillmere {

// Like the main-bundle lookup of macOS: a program in <bundle>/Contents/MacOS
// belongs to <bundle>; any other program stands for the folder it lies in.
std::string mainBundlePath() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return ".";
  std::string program(buffer, static_cast<std::size_t>(length));
  std::string folder = program.substr(0, program.rfind('/'));
  const std::string inBundle = "/Contents/MacOS";
  if (folder.size() > inBundle.size() &&
      folder.compare(folder.size() - inBundle.size(), inBundle.size(), inBundle) == 0) {
    return folder.substr(0, folder.size() - inBundle.size());
  }
  return folder.empty() ? "/" : folder;
}

}  // namespace quillmere
