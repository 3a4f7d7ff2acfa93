// Telling whether a file is still the one it was, without reading it: its
// device and inode say which file it is, its size and its modification and
// change times say whether it has been written since. No write leaves the
// change time as it was (setting the modification time back sets the change
// time to now), so what was worked out from a file's content may be kept
// while these stay the same.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillmere::platform {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  time_t modified;  // seconds, the resolution every platform reports alike
  time_t changed;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` itself (a final link is not
// followed), or none when there is no regular file there.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The identity of the regular file open as `fd`, or none when it is no
// regular file or cannot be told.
std::optional<FileIdentity> fileIdentity(int fd);

// Whether the file's last change lies more than a second before `now` (a
// time taken before its content was read), so that any later write shows as
// a change time that differs: a write within the same second could leave
// the recorded times as they are (the times are whole seconds, and file
// systems stamp them from a clock that may lag by a tick).
bool changedLongBefore(const FileIdentity& identity, time_t now);

// What was worked out from the content of files, each kept for as long as
// its file keeps the identity it had when its content was read. In memory
// only: a new process starts with nothing.
template <typename Value>
class FileMemo {
 public:
  // The value kept for `path`, when its file still has `identity`.
  std::optional<Value> find(const std::string& path, const FileIdentity& identity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = entries_.find(path);
    if (entry == entries_.end() || !(entry->second.first == identity)) return std::nullopt;
    return entry->second.second;
  }

  // Keeps `value` for the file at `path` with the identity `before` had when
  // its content began to be read, provided the file had settled by then and
  // still has it now (`after`); otherwise forgets what was kept for `path`.
  void remember(const std::string& path, const std::optional<FileIdentity>& before,
                time_t readingBegan, const std::optional<FileIdentity>& after, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (before && after && *before == *after && changedLongBefore(*before, readingBegan)) {
      entries_.insert_or_assign(path, std::make_pair(*before, std::move(value)));
    } else {
      entries_.erase(path);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<FileIdentity, Value>> entries_;
};

}  // namespace quillmere::platform
