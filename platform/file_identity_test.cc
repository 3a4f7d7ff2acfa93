#include "platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace quillmere::platform {
namespace {

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file-identity-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/program";
    write("original");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& text) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string dir;
  std::string path;
};

// What must make a kept value go: every way the file at the path can come
// to hold other bytes. Each case has a file of its own, so that one wait
// serves them all (the times are whole seconds).
TEST_F(Identity, EveryChangeOfTheFileShows) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, const FileIdentity&)> change;
  };
  auto rewrite = [](const std::string& file, const char* text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const Case cases[] = {
      {"rewritten, same size",
       [&](const std::string& file, const FileIdentity&) { rewrite(file, "OR1GINAL"); }},
      {"modification time put back",
       [&](const std::string& file, const FileIdentity& before) {
         rewrite(file, "0riginal");
         timespec times[2] = {{before.modified, 0}, {before.modified, 0}};
         utimensat(AT_FDCWD, file.c_str(), times, 0);
       }},
      {"replaced by another file",
       [&](const std::string& file, const FileIdentity&) {
         rewrite(file + ".new", "original");
         std::filesystem::rename(file + ".new", file);
       }},
      {"mode changed",
       [](const std::string& file, const FileIdentity&) { chmod(file.c_str(), 0700); }},
  };
  std::vector<FileIdentity> before;
  for (size_t i = 0; i < std::size(cases); ++i) {
    rewrite(path + std::to_string(i), "original");
    before.push_back(*fileIdentity(path + std::to_string(i)));
  }
  sleep(1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = path + std::to_string(i);
    cases[i].change(file, before[i]);
    std::optional<FileIdentity> after = fileIdentity(file);
    ASSERT_TRUE(after) << cases[i].what;
    EXPECT_NE(*after, before[i]) << cases[i].what;
  }
  std::filesystem::create_symlink(path, dir + "/link");
  EXPECT_FALSE(fileIdentity(dir + "/link")) << "a link is not followed";
  EXPECT_FALSE(fileIdentity(dir)) << "a directory is no regular file";
  EXPECT_FALSE(fileIdentity(dir + "/missing"));
}

TEST_F(Identity, AValueIsKeptOnlyForAFileThatHadSettledAndStayedTheSame) {
  FileMemo<std::string> memo;
  const FileIdentity identity = *fileIdentity(path);
  FileIdentity other = identity;
  other.changed += 5;
  const time_t settled = identity.changed + 2;

  memo.remember(path, identity, settled, identity, "signed");
  EXPECT_EQ(memo.find(path, identity), std::optional<std::string>("signed"));
  EXPECT_EQ(memo.find(path, other), std::nullopt) << "another state of the file";
  EXPECT_EQ(memo.find(dir + "/else", identity), std::nullopt) << "another path";

  struct Case {
    const char* what;
    std::optional<FileIdentity> before;
    time_t began;
    std::optional<FileIdentity> after;
  };
  const Case refused[] = {
      {"changed while it was read", identity, settled, other},
      {"changed within the second before", identity, identity.changed + 1, identity},
      {"gone before", std::nullopt, settled, identity},
      {"gone after", identity, settled, std::nullopt},
  };
  for (const Case& c : refused) {
    memo.remember(path, identity, settled, identity, "signed");
    memo.remember(path, c.before, c.began, c.after, "signed again");
    EXPECT_EQ(memo.find(path, identity), std::nullopt) << c.what << ": the earlier value goes too";
  }
}

}  // namespace
}  // namespace quillmere::platform
