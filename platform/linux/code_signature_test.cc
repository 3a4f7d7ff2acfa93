/*
 * Runs a small stand-alone file through the signing tool and compares what checkCodeSignature says
 * of it. The fixture makes an unsigned program for each test; sign adds a block, flipByte damages
 * the file in place, and status() takes the verdict for the deployment's team and public key. In
 * these tests 0 passes, -67062 means no signature, -67061 altered contents and -67050 an intact
 * signature from another team or key. The outcome is separate: it tells whether a verdict was
 * reached at all.
 */
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "deployment.h"
#include "tests/support/process.h"

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;

const std::string requirement = tunnelProgramRequirement(deployment::teamId);
const std::string makerKey = deployment::signingPublicKey;

class CodeSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("codesign-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    program = (dir / "wireguard-go").string();
    std::ofstream(program, std::ios::binary) << std::string(5000, 'x') << "program body";
  }
  void TearDown() override { fs::remove_all(dir); }

  static void codesign(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QUILLMERE_CODESIGN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::ProcessRun run = testing::runProcess({.argv = argv});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
  }
  void sign(const std::string& team, const std::string& key) {
    codesign({"sign", "--team", team, "--key", key, program});
  }
  std::string otherKey() {
    std::string path = (dir / "other.key").string();
    codesign({"keygen", path});
    return path;
  }
  // Flipping the lowest bit always changes the byte. Reading it moves the file position on, hence
  // the second seek; the stream's destructor flushes the change before the next check opens the
  // file.
  void flipByte(long offsetFromEnd) {
    std::fstream file(program, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(offsetFromEnd, std::ios::end);
    char c = static_cast<char>(file.get());
    file.seekp(offsetFromEnd, std::ios::end);
    file.put(static_cast<char>(c ^ 1));
  }
  int32_t status() {
    SignatureCheck check = checkCodeSignature(program, requirement, makerKey);
    EXPECT_EQ(check.outcome, SignatureCheck::Outcome::checked);
    return check.status;
  }

  fs::path dir;
  std::string program;
};

// The steps share one file, so the unsigned check has to come before the first sign.
TEST_F(CodeSignature, OnlyTheMakersSignatureForTheMakersTeamPasses) {
  EXPECT_EQ(status(), -67062) << "unsigned";
  sign(deployment::teamId, QUILLMERE_SIGNING_KEY);
  EXPECT_EQ(status(), 0);
  sign(deployment::teamId, QUILLMERE_SIGNING_KEY);
  EXPECT_EQ(status(), 0) << "signing again replaces the earlier block";
  sign("OTHERTEAM1", QUILLMERE_SIGNING_KEY);
  EXPECT_EQ(status(), -67050) << "another team";
  sign(deployment::teamId, otherKey());
  EXPECT_EQ(status(), -67050) << "another key";
}

TEST_F(CodeSignature, AlterationsAreCaught) {
  // Offsets count back from the end of the file: with a 122-byte block, -123 is the program's last
  // byte and -117 the sixth byte of the block.
  const std::pair<long, int32_t> cases[] = {
      {-(90 + 16 + 3), -67061},  // program body
      {-(122 + 1), -67061},      // the program's last byte, just before the block
      {-(122 - 5), -67061},      // team ID, which the signature covers
      {-(16 + 5), -67061},       // signature bytes
      {-(16 + 64 + 5), -67061},  // recorded signer key
      {-3, -67062},              // trailer: no block any more
  };
  for (const auto& [offset, expected] : cases) {
    // Signing afresh makes the file valid again, so each status comes from one flipped byte.
    sign(deployment::teamId, QUILLMERE_SIGNING_KEY);
    flipByte(offset);
    EXPECT_EQ(status(), expected) << "byte at " << offset;
  }
}

TEST_F(CodeSignature, AnEmptyFileIsUnsigned) {
  std::ofstream(program, std::ios::binary | std::ios::trunc).close();
  EXPECT_EQ(status(), -67062);
}

TEST_F(CodeSignature, UnreadableFilesAndBadRequirements) {
  EXPECT_EQ(checkCodeSignature((dir / "missing").string(), requirement, makerKey).outcome,
            SignatureCheck::Outcome::unreadable);
  EXPECT_EQ(checkCodeSignature(dir.string(), requirement, makerKey).outcome,
            SignatureCheck::Outcome::unreadable);
  // The program is unsigned here, so a refused requirement has to win over the unsigned verdict.
  EXPECT_EQ(checkCodeSignature(program, "anchor apple", makerKey).outcome,
            SignatureCheck::Outcome::requirementRejected);
  // The team alone, which any program or certificate of the team meets.
  EXPECT_EQ(checkCodeSignature(program,
                               std::string("anchor apple generic and certificate leaf[subject.OU] "
                                           "= \"") +
                                   deployment::teamId + "\"",
                               makerKey)
                .outcome,
            SignatureCheck::Outcome::requirementRejected);
}

}  // namespace
}  // namespace quillmere::platform
