// Replacing a file whole or not at all: the state files and the tunnel
// program's private copy both go through replaceFile.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// A scratch folder of the test's own, holding one file "state" with "old".
class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/state";
    ASSERT_TRUE(writeFileAtomically(path_, "old"));
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string folder_;
  std::string path_;
};

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::function<void(int)> writing(std::string bytes) {
  return
      [bytes](int fd) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); };
}

TEST_F(ReplaceFile, TheCheckSeesTheNewFileAsideWhileThePathIsUnchanged) {
  std::string seen;
  replaceFile(path_, 0644, writing("new"), [&](const std::string& temporary) {
    EXPECT_NE(temporary, path_);
    EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(folder_));
    EXPECT_EQ(modeOf(temporary), 0600u) << "owner-only until it is in place";
    seen = readFile(temporary).value_or("unreadable");
    EXPECT_EQ(readFile(path_), "old");
  });
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(readFile(path_), "new");
  EXPECT_EQ(modeOf(path_), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"state"}) << "no temporary file is left";
}

TEST_F(ReplaceFile, AFailureAtAnyStepLeavesThePathAndNoTemporaryFile) {
  struct Failure {
    const char* name;
    std::function<void(int)> writer;
    std::function<void(const std::string&)> check;
    const char* error;  // what reaches the caller, unchanged
  };
  const Failure failures[] = {
      {"the writer throws", [](int) { throw std::runtime_error("writer refused"); }, nullptr,
       "writer refused"},
      {"the check throws", writing("new"),
       [](const std::string&) { throw std::invalid_argument("check refused"); }, "check refused"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    try {
      replaceFile(path_, 0644, f.writer, f.check);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), f.error);
    }
    EXPECT_EQ(readFile(path_), "old");
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"state"});
  }
}

TEST_F(ReplaceFile, ItsOwnFailuresAreSystemErrorsAndFalseForWriteFileAtomically) {
  // The rename over a folder fails after the file was written and checked.
  const std::string taken = folder_ + "/taken";
  fs::create_directory(taken);
  bool checked = false;
  EXPECT_THROW(
      replaceFile(taken, 0600, writing("new"), [&](const std::string&) { checked = true; }),
      std::system_error);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(writeFileAtomically(taken, "new"));
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(entries().size(), 2u) << "no temporary file is left";

  // No temporary file can be made in a folder that does not exist.
  EXPECT_THROW(replaceFile(folder_ + "/missing/state", 0600, writing("new")), std::system_error);
  EXPECT_FALSE(writeFileAtomically(folder_ + "/missing/state", "new"));
  EXPECT_EQ(readFile(path_), "old");
}

}  // namespace
}  // namespace quillmere
