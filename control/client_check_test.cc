// Only root and the Quillmere app may command the helper: clients of an
// administrator (uid 501, in admin) run from copies of the build's signed
// quillmerectl, some of them spoiled, and two that exec the signed one
// after connecting as themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/linux/signature_block.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/state_directory.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

const std::string kOk =
    R"({"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false,"lastError":null})";
const std::string kRefused =
    R"({"ok":false,"error":"Refusing to run: the client is not the Quillmere app"})";
void codesign(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{QUILLMERE_CODESIGN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessRun run = runProcess({.argv = argv});
  ASSERT_EQ(run.status, 0) << run.errors;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ClientCheck : public FreshStateDirectory {};

TEST_F(ClientCheck, OnlyRootAndTheSignedAppAreObeyed) {
  const std::string app = readAll(QUILLMERECTL);
  std::string_view program;
  ASSERT_TRUE(signature::findBlock(app, program)) << "the build did not sign quillmerectl";

  const std::string signedApp = placeClientProgram("quillmerectl", app);
  const std::string unsignedApp = placeClientProgram("unsigned", std::string(program));
  const std::string otherKey = placeClientProgram("other-key", app);
  const std::string keyFile = "/tmp/other-signing.key";
  fs::remove(keyFile);
  codesign({"keygen", keyFile});
  codesign({"sign", "--team", deploymentSettings().teamId, "--key", keyFile, otherKey});
  std::string altered = app;
  const size_t usage = altered.find("usage: quillmerectl");
  ASSERT_NE(usage, std::string::npos);
  altered[usage] = 'U';  // a harmless change: the program still runs
  const std::string changed = placeClientProgram("changed", altered);
  const std::string raceClient = placeClientProgram("race-client", readAll(EXEC_RACE_CLIENT));

  record(nlohmann::json::array());
  pid_t helper = startHelper();

  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string reply;          // to the request the client made as itself
    std::string appReply = "";  // to the signed app it became, if it execs
  };
  const Case cases[] = {
      {"the signed app", asAdministrator({signedApp, "status"}), kOk},
      {"an unsigned client", asAdministrator({unsignedApp, "status"}), kRefused},
      {"signed with another key", asAdministrator({otherKey, "status"}), kRefused},
      {"signed, then changed", asAdministrator({changed, "status"}), kRefused},
      {"an unsigned client of root", {unsignedApp, "status"}, kOk},
      {"writes, then execs the app",
       asAdministrator({raceClient, "write-then-exec", kControlSocketPath, signedApp}), kRefused,
       kOk},
      {"execs the app, then its request comes",
       asAdministrator({raceClient, "exec-then-write", kControlSocketPath, signedApp}), kRefused,
       kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRun run = runProcess({.argv = c.argv});
    if (c.appReply.empty()) {
      EXPECT_EQ(trimmed(run.output), c.reply) << run.errors;
    } else {
      EXPECT_EQ(run.errors, c.reply);
      EXPECT_EQ(trimmed(run.output), c.appReply);
    }
  }
  endProcessGroup(helper);
}

// The verdict on an unchanged program is kept; the app's program written
// in place since (same file, same size) or replaced by another file is
// checked anew and refused.
TEST_F(ClientCheck, AProgramChangedOrReplacedSinceItsVerdictIsRefused) {
  const std::string app = readAll(QUILLMERECTL);
  const std::string kept = placeClientProgram("kept", app);
  const std::string unsignedCopy = placeClientProgram("unsigned", app.substr(0, app.size() / 2));
  // Only a file that settled before it was read keeps its verdict.
  sleep(3);
  record(nlohmann::json::array());
  pid_t helper = startHelper();
  auto statusFrom = [&kept] {
    return trimmed(runProcess({.argv = asAdministrator({kept, "status"})}).output);
  };
  EXPECT_EQ(statusFrom(), kOk);
  EXPECT_EQ(statusFrom(), kOk) << "the verdict kept";

  const size_t usage = app.find("usage: quillmerectl");
  ASSERT_NE(usage, std::string::npos);
  {
    std::fstream file(kept, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(usage));
    file.put('U');
    ASSERT_TRUE(file.flush());
  }
  EXPECT_EQ(statusFrom(), kRefused) << "written in place";

  fs::rename(unsignedCopy, kept);
  EXPECT_EQ(statusFrom(), kRefused) << "replaced";
  endProcessGroup(helper);
}

}  // namespace
}  // namespace quillmere
