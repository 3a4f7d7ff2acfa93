// Descriptors: one owner type, and the one way a descriptor made without
// its flags gets them.
#pragma once

namespace quillmere::platform {

// Owns one descriptor and closes it when it goes, so that every way out of
// a function, an exception included, releases what the function opened.
// Moves, never copies. Throws nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`; -1 (what a failed open() returns) holds none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 when none is held.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up unclosed and returns it; holds none afterwards.
  [[nodiscard]] int release();

  // Closes the held descriptor now, if any, and takes `fd` in its place.
  void reset(int fd = -1);

  // Closes the held descriptor now and returns whether close() succeeded:
  // false, with errno set, when the system reports a late write error. The
  // descriptor is gone either way.
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// Marks `fd` close-on-exec, so that no child inherits it. For descriptors
// from calls that cannot set it themselves (macOS has neither pipe2 nor
// SOCK_CLOEXEC). Returns false, with errno set, when the system refuses.
[[nodiscard]] bool setCloseOnExec(int fd);

// Makes `fd` non-blocking, keeping its other status flags. Returns false,
// with errno set, when the system refuses.
[[nodiscard]] bool setNonBlocking(int fd);

}  // namespace quillmere::platform
