// Waiting for what another process does: a condition that comes true, the
// processes still alive.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillmere::testing {

// Polls every 10 ms, at most `polls` times, until `done` holds.
template <typename Condition>
bool eventually(Condition done, int polls = 500) {
  for (int i = 0; i < polls; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

// Live (not zombie) processes whose command line contains `pattern`.
std::vector<pid_t> livePidsMatching(const std::string& pattern);

// Counts the closes of a file that someone opened read-only, from the
// moment it is made: how a test sees that the helper has read a program
// (its client check opens the client's executable, and closes it once it
// has judged it). An exec of the file counts only when the process ends.
class FileCloseWatch {
 public:
  explicit FileCloseWatch(const std::string& path);
  ~FileCloseWatch();
  FileCloseWatch(const FileCloseWatch&) = delete;
  FileCloseWatch& operator=(const FileCloseWatch&) = delete;
  // Whether `count` closes in all have been seen within 10 seconds.
  bool waitForCloses(int count);

 private:
  int fd_;
  int seen_ = 0;
};

}  // namespace quillmere::testing
