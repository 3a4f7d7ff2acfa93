// pkill hands over to Debian's own, whose -f has the meaning the helper
// relies on. It replaces this process rather than running as a child: a
// child's pattern would match this process's own command line.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/tool.h"

namespace quillmere::standin {

namespace {
const std::string kRealPkill = "/opt/quillmere/pkill.real";
}

bool pkillAccepts(const Args& args) {
  return args.size() == 2 && args[0] == "-f" && !args[1].empty();
}

Reply pkillEffect(const Args& args) {
  // procps acts as pkill, not pgrep, only under the name "pkill".
  std::vector<char*> argv = {const_cast<char*>("pkill")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(kRealPkill.c_str(), argv.data());
  return {"pkill: " + kRealPkill + ": " + std::strerror(errno) + "\n", 3};
}

}  // namespace quillmere::standin
