// The writable bundle the provisioning tests run from. The bundle in the
// sandbox is read-only, so the test binary re-executes itself from this one
// (see writable_bundle_main.cc), and appBundlePath() then names it.
#pragma once

#include <filesystem>
#include <string>

#include "base/runner.h"
#include "tests/support/state_directory.h"

namespace quillmere::testing {

inline const std::string kTestBundle = "/tmp/Quillmere.app";
inline const std::string kShippedTunnel =
    "/Applications/Quillmere.app/Contents/Resources/helper/bin/wireguard-go";
inline const std::string kBundleTunnel =
    kTestBundle + "/Contents/Resources/helper/bin/wireguard-go";

// Signs `file` in place with the maker's development key. QUILLMERE_CODESIGN
// and QUILLMERE_SIGNING_KEY come from the test's build target.
inline void signWithMakerKey(const std::string& file) {
  runToolChecked(QUILLMERE_CODESIGN,
                 {"sign", "--team", "QM7DEV0000", "--key", QUILLMERE_SIGNING_KEY, file});
}

// Each test starts with no state directory and the shipped tunnel program in
// the test bundle, and puts the shipped one back for the next test.
class FreshBundle : public FreshStateDirectory {
 protected:
  FreshBundle() : FreshStateDirectory(Start::absent) {}
  void SetUp() override {
    FreshStateDirectory::SetUp();
    restoreShippedTunnel();
  }
  void TearDown() override { restoreShippedTunnel(); }

 private:
  static void restoreShippedTunnel() {
    std::filesystem::copy_file(kShippedTunnel, kBundleTunnel,
                               std::filesystem::copy_options::overwrite_existing);
  }
};

}  // namespace quillmere::testing
