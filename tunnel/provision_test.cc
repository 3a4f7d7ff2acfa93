// The private copy of the tunnel program: when it is made or kept, its
// attributes, and the checks that every bring-up repeats on it.
#include "tunnel/provision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/settings.h"
#include "tests/support/recording.h"
#include "tests/support/test_bundle.h"
#include "tunnel/tunnel.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

using namespace quillmere::testing;
namespace fs = std::filesystem;

const std::string kCopy = "/Library/Application Support/Quillmere/bin/wireguard-go";

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

using Provisioning = FreshBundle;

TEST_F(Provisioning, FirstRunMakesARootOwnedDirectoryAndCopy) {
  ASSERT_EQ(settings.binDir + "/wireguard-go", kCopy);
  EXPECT_EQ(provisionWireguardGo(settings), kCopy);
  // The copy is root's alone to run: a user who could start it would have a
  // process that counts as running it.
  for (const auto& [path, mode] : {std::pair{settings.binDir, 0755u}, std::pair{kCopy, 0700u}}) {
    SCOPED_TRACE(path);
    struct stat info = statOf(path);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
  EXPECT_EQ(readAll(kCopy), readAll(kBundleTunnel));
}

TEST_F(Provisioning, AnEqualSizeCopyStaysButIsCheckedOnEveryRun) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"unchanged", [] {}, ""},
      {"group-writable", [] { chmod(kCopy.c_str(), 0775); },
       "Refusing to run: " + kCopy + " is writable by non-root users"},
      {"other owner, group-writable",
       [] {
         ASSERT_EQ(chown(kCopy.c_str(), 501, 20), 0);
         chmod(kCopy.c_str(), 0775);
       },
       "Refusing to run: " + kCopy + " is not owned by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings.stateDir);
    provisionWireguardGo(settings);
    c.change();
    struct stat before = statOf(kCopy);
    std::string bytes = readAll(kCopy);
    EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }),
              c.error.empty() ? "(no error)" : c.error);
    struct stat after = statOf(kCopy);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readAll(kCopy), bytes);
  }
}

// A copy that passed is not checked again while it stays the same file,
// unwritten; a write, even one that puts the bytes' size and modification
// time back, is caught: the copy no longer holds the bundle's content and
// is replaced by a fresh, checked one.
TEST_F(Provisioning, AChangeAfterAPassedCheckIsCaughtAtTheNextRun) {
  provisionWireguardGo(settings);
  sleep(2);  // file times are whole seconds: a copy that has settled is one that can be kept
  EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }), "(no error)");
  EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }), "(no error)");

  const std::string good = readAll(kCopy);
  struct stat before = statOf(kCopy);
  std::string bytes = good;
  bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
  writeAll(kCopy, bytes);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, kCopy.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }), "(no error)");
  EXPECT_EQ(readAll(kCopy), good);
  EXPECT_NE(statOf(kCopy).st_ino, before.st_ino);
}

// A copy of the bundle's size is not the bundle's program: an update (or a
// change to the copy) may keep the size. It is replaced by a fresh copy,
// checked before it takes the old one's place.
TEST_F(Provisioning, ACopyOfEqualSizeButOtherContentIsReplaced) {
  for (size_t at : {size_t{100}, readAll(kBundleTunnel).size() - 1}) {
    SCOPED_TRACE(at);
    fs::remove_all(settings.stateDir);
    provisionWireguardGo(settings);
    std::string bytes = readAll(kCopy);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    writeAll(kCopy, bytes);
    ino_t old = statOf(kCopy).st_ino;
    EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }), "(no error)");
    EXPECT_NE(statOf(kCopy).st_ino, old);
    EXPECT_EQ(readAll(kCopy), readAll(kBundleTunnel));
    EXPECT_EQ(statOf(kCopy).st_mode & 07777, 0700u);
  }
}

TEST_F(Provisioning, SameContentComparesEveryByteAndLeavesTheOffsets) {
  const std::string a = "/tmp/same-content-a";
  const std::string b = "/tmp/same-content-b";
  const std::string big(200000, 'x');
  std::string other = big;
  other[150000] = 'y';
  struct Case {
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"", "", true}, {big, big, true}, {big, other, false}, {big, big + "x", false}};
  for (const Case& c : cases) {
    writeAll(a, c.first);
    writeAll(b, c.second);
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    lseek(fa, 7, SEEK_SET);
    EXPECT_EQ(sameContent(fa, fb), c.same) << c.first.size() << " " << c.second.size();
    EXPECT_EQ(lseek(fa, 0, SEEK_CUR), 7);
    EXPECT_EQ(lseek(fb, 0, SEEK_CUR), 0);
    close(fa);
    close(fb);
  }
  fs::remove(a);
  fs::remove(b);
}

TEST_F(Provisioning, ARefusedNewCopyNeverReplacesTheOldOne) {
  const std::string shipped = readAll(kShippedTunnel);
  // Either change cuts or buries the signature block, so the new copy must
  // then fail its own check: the bundle's program is never trusted as such,
  // and the refused bytes never land where others could read or run them.
  for (const std::string& source : {shipped + "x", shipped.substr(0, shipped.size() - 1)}) {
    SCOPED_TRACE(source.size());
    fs::remove_all(settings.stateDir);
    writeAll(kBundleTunnel, shipped);
    provisionWireguardGo(settings);
    ino_t old = statOf(kCopy).st_ino;
    writeAll(kBundleTunnel, source);
    EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }),
              "Refusing to run: " + kCopy + " is not signed by Harlow Forge (-67062)");
    EXPECT_EQ(statOf(kCopy).st_ino, old);
    EXPECT_EQ(readAll(kCopy), shipped);
    EXPECT_EQ(statOf(kCopy).st_mode & 07777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings.binDir), fs::directory_iterator()), 1)
        << "no temporary copy is left behind";
  }
}

TEST_F(Provisioning, AMissingSourceTouchesNothing) {
  fs::remove(kBundleTunnel);
  EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }),
            "The bundled tunnel component is missing. Reinstall Quillmere.");
  EXPECT_FALSE(fs::exists(settings.stateDir));
}

// Hostile files around provisioning: the state directories must be root's
// alone before anything is written, and the bundle's program must be a
// regular file, opened without following links or blocking. Each refusal
// leaves the state directory exactly as it was.
TEST_F(Provisioning, HostileFilesAreRefusedBeforeAnythingIsWritten) {
  const std::string state = settings.stateDir;
  const std::string bin = settings.binDir;
  const std::string secret = "/tmp/root-only-secret";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  auto directory = [](const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto replaceSource = [&](const std::function<void()> make) {
    fs::remove(kBundleTunnel);
    make();
  };
  const Case cases[] = {
      {"state directory is a link", [&] { fs::create_directory_symlink("/tmp", state); },
       state + " is not a directory"},
      {"state directory is a file", [&] { writeAll(state, ""); }, state + " is not a directory"},
      {"state directory owned by a user", [&] { directory(state, 501, 0755); },
       state + " is not owned by root"},
      {"state directory writable by all", [&] { directory(state, 0, 0777); },
       state + " is writable by non-root users"},
      {"both: ownership wins", [&] { directory(state, 501, 0777); },
       state + " is not owned by root"},
      {"binDir is a link",
       [&] {
         directory(state, 0, 0755);
         fs::create_directory_symlink("/tmp", bin);
       },
       bin + " is not a directory"},
      {"binDir writable by its group",
       [&] {
         directory(state, 0, 0755);
         directory(bin, 0, 0775);
       },
       bin + " is writable by non-root users"},
      {"source links to a root-only file",
       [&] {
         writeAll(secret, "secret");
         chmod(secret.c_str(), 0600);
         replaceSource([&] { fs::create_symlink(secret, kBundleTunnel); });
       },
       kBundleTunnel + " is not a regular file"},
      {"source is a dangling link",
       [&] { replaceSource([] { fs::create_symlink("/tmp/nothing-here", kBundleTunnel); }); },
       kBundleTunnel + " is not a regular file"},
      {"source is a FIFO", [&] { replaceSource([] { mkfifo(kBundleTunnel.c_str(), 0755); }); },
       kBundleTunnel + " is not a regular file"},
      {"source is a directory", [&] { replaceSource([] { fs::create_directory(kBundleTunnel); }); },
       kBundleTunnel + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    fs::remove(kBundleTunnel);
    fs::copy_file(kShippedTunnel, kBundleTunnel);
    c.plant();
    std::vector<std::string> before;
    if (fs::is_directory(fs::symlink_status(state))) {
      for (const auto& entry : fs::recursive_directory_iterator(state)) {
        before.push_back(entry.path().string());
      }
    }
    EXPECT_EQ(errorOf([] { provisionWireguardGo(settings); }), "Refusing to run: " + c.error);
    std::vector<std::string> after;
    if (fs::is_directory(fs::symlink_status(state))) {
      for (const auto& entry : fs::recursive_directory_iterator(state)) {
        after.push_back(entry.path().string());
      }
    }
    EXPECT_EQ(after, before) << "nothing is created or changed";
    fs::remove_all(state);
    fs::remove_all(kBundleTunnel);
  }
  fs::remove(secret);
}

TEST(VerifySignature, NamesThePathAndThePlatformStatus) {
  fs::create_directories("/tmp/signature");
  writeAll("/tmp/signature/unsigned", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(errorOf([] { verifySignature(settings, "/tmp/signature/unsigned"); }),
            "Refusing to run: /tmp/signature/unsigned is not signed by Harlow Forge (-67062)");
  EXPECT_EQ(errorOf([] { verifySignature(settings, "/tmp/signature/absent"); }),
            "Refusing to run: /tmp/signature/absent has no readable code signature");
  writeAll("/tmp/signature/signed", "#!/bin/sh\nexit 0\n");
  signWithMakerKey("/tmp/signature/signed");
  EXPECT_EQ(errorOf([] { verifySignature(settings, "/tmp/signature/signed"); }), "(no error)");
}

TEST(AssertRootOwnedExecutable, ChecksOwnerFirstThenWriteBits) {
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string error;
  };
  const std::string dir = "/tmp/ownership";
  const Case cases[] = {
      {0, 0755, "(no error)"},
      {0, 0700, "(no error)"},
      {0, 0775, "Refusing to run: " + dir + " is writable by non-root users"},
      {0, 0757, "Refusing to run: " + dir + " is writable by non-root users"},
      {501, 0755, "Refusing to run: " + dir + " is not owned by root"},
      {501, 0777, "Refusing to run: " + dir + " is not owned by root"},
  };
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    EXPECT_EQ(errorOf([&] { assertRootOwnedExecutable(dir); }), c.error);
  }
  EXPECT_EQ(errorOf([] { assertRootOwnedExecutable("/tmp/ownership/absent"); }),
            "No such file or directory");
}

}  // namespace
}  // namespace quillmere
