// The descriptor owner and the flags helper that every descriptor made
// without its flags (no pipe2 or SOCK_CLOEXEC on macOS) goes through.
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmere::platform {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read;
  int write;
};

Pipe openPipe() {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  return {ends[0], ends[1]};
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  Pipe p = openPipe();
  ::close(p.write);
  {
    UniqueFd owner(p.read);
    EXPECT_TRUE(owner);
    UniqueFd moved = std::move(owner);
    EXPECT_FALSE(owner) << "a moved-from owner holds nothing";
    EXPECT_EQ(moved.get(), p.read);
    EXPECT_TRUE(isOpen(p.read));
  }
  EXPECT_FALSE(isOpen(p.read)) << "closed when its last owner went";

  p = openPipe();
  {
    UniqueFd owner(p.read);
    owner = UniqueFd(p.write);
    EXPECT_FALSE(isOpen(p.read)) << "an assignment closes what was held before";
    EXPECT_TRUE(isOpen(p.write));
    const int given = owner.release();
    EXPECT_EQ(given, p.write);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(isOpen(p.write)) << "a released descriptor stays open";
  ::close(p.write);

  p = openPipe();
  UniqueFd owner(p.read);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(isOpen(p.read));
  EXPECT_FALSE(owner.close()) << "nothing left to close";
  EXPECT_EQ(errno, EBADF);
  ::close(p.write);
}

// Each sets its own flag alone: the close-on-exec flag leaves the status
// flags as they were, and the non-blocking flag keeps the others.
TEST(DescriptorFlags, EachSetsItsFlagAndKeepsTheOthers) {
  const struct {
    bool nonBlocking;
    int statusFlag;  // set on the write end before the call; must stay
  } cases[] = {{false, 0}, {true, 0}, {false, O_NONBLOCK}, {true, O_APPEND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "nonBlocking " << c.nonBlocking << ", flag " << c.statusFlag);
    Pipe p = openPipe();
    UniqueFd readEnd(p.read);
    UniqueFd writeEnd(p.write);
    const int before = fcntl(writeEnd.get(), F_GETFL);
    ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, before | c.statusFlag), 0);
    const int expected = fcntl(writeEnd.get(), F_GETFL) | (c.nonBlocking ? O_NONBLOCK : 0);

    ASSERT_TRUE(setCloseOnExec(writeEnd.get()));
    if (c.nonBlocking) {
      ASSERT_TRUE(setNonBlocking(writeEnd.get()));
    }
    EXPECT_TRUE(fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(writeEnd.get(), F_GETFL), expected);
  }
}

TEST(DescriptorFlags, ReportARefusalThroughErrno) {
  Pipe p = openPipe();
  ::close(p.read);
  ::close(p.write);
  errno = 0;
  EXPECT_FALSE(setCloseOnExec(p.read));
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(setNonBlocking(p.read));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quillmere::platform
