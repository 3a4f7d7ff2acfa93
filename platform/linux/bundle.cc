#include "platform/bundle.h"

#include <filesystem>

namespace quillmere::platform {

// The folder three levels up when the program sits in <bundle>/Contents/MacOS,
// as the main-bundle lookup of macOS reports it; else the program's folder.
std::string appBundlePath() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return dir.parent_path().parent_path().string();
  }
  return dir.string();
}

}  // namespace quillmere::platform
