#include "tests/support/watching.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

std::vector<pid_t> livePidsMatching(const std::string& pattern) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream cmdlineFile(base + "/cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << cmdlineFile.rdbuf();
    std::ifstream statFile(base + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmdline.str().find(pattern) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

FileCloseWatch::FileCloseWatch(const std::string& path)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot watch " + path);
  }
}

FileCloseWatch::~FileCloseWatch() { ::close(fd_); }

bool FileCloseWatch::waitForCloses(int count) {
  for (int polls = 0; seen_ < count && polls < 1000; ++polls) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 10) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    ssize_t length = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++seen_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen_ >= count;
}

}  // namespace quillmere::testing
