// Arming, releasing, pf's view and recovery of the kill switch against the
// recording pfctl stand-in: exact pfctl calls, the files and the log line.
#include "killswitch/killswitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/settings.h"
#include "killswitch/ruleset.h"
#include "tests/support/recording.h"
#include "tests/support/state_directory.h"

namespace quillmere {
namespace {

// A server other than the deployment's, so the ruleset shows it was used.
const Settings settings = [] {
  Settings s = deploymentSettings();
  s.serverHost = "192.0.2.10";
  return s;
}();

using namespace quillmere::testing;
using nlohmann::json;

const std::string kPfctl = "/sbin/pfctl";
const std::string kEnabled =
    "No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\n"
    "Token : 12725239347465785087\n";
const std::string kInfoEnabled =
    "No ALTQ support in kernel\nStatus: Enabled for 0 days 00:01:02           Debug: Urgent\n";
const std::string kInfoDisabled =
    "No ALTQ support in kernel\nStatus: Disabled for 0 days 00:00:00           Debug: Urgent\n";
// The kill switch's rules as pfctl -s rules shows them on a Mac.
const std::string kShownRules =
    "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
    "anchor \"com.apple/*\" all\n"
    "block return out all\n"
    "block drop in all\n"
    "pass quick on lo0 all flags any keep state\n"
    "pass quick on utun4 all flags any keep state\n"
    "pass out quick inet proto udp from any to 192.0.2.10 port = 63685 user = 0 keep state\n";
const std::string kSystemRules =
    "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";

json pfctlRule(const std::vector<std::string>& argv, const std::string& output, int status = 0) {
  return standinRule(kPfctl, argv, output, status);
}

// Arming: one run loads the ruleset and takes a reference, the next ends
// every flow from before.
const Calls kLoadAndEnable = {{kPfctl, "-E", "-f", settings.pfConfFile}};
const Calls kFlush = {{kPfctl, "-F", "states"}};
// A run of -E -f whose load pf refused: pfctl goes on to enable pf, prints
// the token and exits 1.
const std::string kRefusedLoad =
    "/Library/Application Support/Quillmere/pf.conf:17: syntax error\n"
    "pfctl: Syntax error in config file: pf rules not loaded\npf enabled\nToken : 31\n";
const std::string kRefusedLoadError =
    "Kill switch rules were not loaded: /Library/Application Support/Quillmere/pf.conf:17: "
    "syntax error\npfctl: Syntax error in config file: pf rules not loaded";

json loadAndEnable(const std::string& output, int status = 0) {
  return pfctlRule({"-E", "-f", settings.pfConfFile}, output, status);
}

Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class KillSwitch : public FreshStateDirectory {};

TEST_F(KillSwitch, PathsLiveInTheStateDirectory) {
  EXPECT_EQ(settings.pfConfFile, "/Library/Application Support/Quillmere/pf.conf");
  EXPECT_EQ(settings.pfTokenFile, "/Library/Application Support/Quillmere/pf.token");
  EXPECT_EQ(settings.killSwitchWantedFile,
            "/Library/Application Support/Quillmere/kill-switch-wanted");
}

TEST_F(KillSwitch, ArmLoadsAndEnablesInOneRunKeepsTheTokenThenFlushesStates) {
  record(json::array({loadAndEnable(kEnabled)}));
  killSwitchArm(settings, "utun4");
  EXPECT_EQ(standinCalls(), concat(kLoadAndEnable, kFlush));
  EXPECT_EQ(readAll(settings.pfConfFile), killSwitchRuleset("utun4", "192.0.2.10", 63685));
  EXPECT_EQ(readAll(settings.pfTokenFile), "12725239347465785087");
  for (const std::string& path : {settings.pfConfFile, settings.pfTokenFile}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
  EXPECT_TRUE(killSwitchArmed(settings));
}

TEST_F(KillSwitch, TheTokenIsTheTrimmedTextAfterTheLastColonOfTheLastTokenLine) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"pf enabled\nToken : 42\n", "42"},
      {"Token : 1\nTOKEN : 2\nx Token : a:b: \t7 \t\n", "7"},
      {"pf enabled\nToken: 42\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseEnableToken(c.output), c.token) << c.output;
}

// Each step of arming checks pf's answer, and each failure says which step
// failed in pfctl's words; nothing after it runs. A refused load is told by
// the token its run printed all the same: that reference goes back at once,
// and the record of an earlier one stays.
TEST_F(KillSwitch, ArmFailsOnARefusedLoadEnableOrFlush) {
  struct Case {
    json rule;
    std::string error;
    Calls calls;
  };
  const Case cases[] = {
      {loadAndEnable(kRefusedLoad, 1), kRefusedLoadError,
       concat(kLoadAndEnable, {{kPfctl, "-X", "31"}})},
      {loadAndEnable("pfctl: DIOCSTARTREF: Permission denied\n", 1),
       "The packet filter could not be enabled: pfctl: DIOCSTARTREF: Permission denied",
       kLoadAndEnable},
      {loadAndEnable("pf enabled\n"), "The packet filter could not be enabled: pf enabled",
       kLoadAndEnable},
      {pfctlRule({"-F", "states"}, "pfctl: DIOCCLRSTATES: Device busy\n", 1),
       "The packet filter's states could not be flushed: pfctl: DIOCCLRSTATES: Device busy",
       concat(kLoadAndEnable, kFlush)},
  };
  for (const std::optional<std::string>& earlier : {std::optional<std::string>(), {"7"}}) {
    for (const Case& c : cases) {
      std::filesystem::remove(settings.pfTokenFile);
      if (earlier) writeAll(settings.pfTokenFile, *earlier);
      record(json::array({c.rule, loadAndEnable(kEnabled)}));
      EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun4"); }), c.error);
      const bool flushed = c.calls.back() == kFlush[0];
      Calls calls = c.calls;
      // The earlier reference goes once the new one is recorded.
      if (earlier && flushed) calls.insert(calls.end() - 1, {kPfctl, "-X", "7"});
      EXPECT_EQ(standinCalls(), calls) << c.error;
      EXPECT_TRUE(killSwitchArmed(settings)) << "left for the teardown";
      if (!flushed) {
        // Its record is as before: the earlier reference's, or none.
        EXPECT_EQ(exists(settings.pfTokenFile) ? readAll(settings.pfTokenFile) : "(none)",
                  earlier.value_or("(none)"))
            << c.error;
      }
    }
  }
}

// The state directory refuses the file: arming fails before pf is asked,
// or, for the token, gives the fresh reference back.
TEST_F(KillSwitch, ArmFailsWhenItsFilesCannotBeWritten) {
  // A directory in the file's place: the atomic replacement cannot rename
  // over it.
  std::filesystem::create_directories(settings.pfConfFile + "/in-the-way");
  record(json::array({loadAndEnable(kEnabled)}));
  EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun4"); }),
            "Kill switch rules could not be written: Is a directory");
  EXPECT_EQ(standinCalls(), Calls{});
  std::filesystem::remove_all(settings.pfConfFile);

  std::filesystem::create_directories(settings.pfTokenFile + "/in-the-way");
  record(json::array({loadAndEnable(kEnabled)}));
  EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun4"); }),
            "The packet filter's enable token could not be written: Is a directory");
  EXPECT_EQ(standinCalls(), concat(kLoadAndEnable, {{kPfctl, "-X", "12725239347465785087"}}));
  std::filesystem::remove_all(settings.pfTokenFile);
}

// A reconnect while armed arms as from disarmed: pf stays enabled, since the
// earlier reference goes only once the new one is recorded, and the states
// are flushed, since the rules in force until the load may have been
// anyone's. A reference that pf lost (disabled, as after a reboot) is
// released all the same, which pf refuses harmlessly.
TEST_F(KillSwitch, ArmWhileArmedTakesANewReferenceReleasesTheEarlierAndFlushes) {
  for (const std::string answer : {"", "pfctl: DIOCSTOPREF: Invalid argument\n"}) {
    writeAll(settings.pfConfFile, killSwitchRuleset("utun4", "192.0.2.10", 63685));
    writeAll(settings.pfTokenFile, "7\n");
    record(json::array(
        {loadAndEnable(kEnabled), pfctlRule({"-X", "7"}, answer, answer.empty() ? 0 : 1)}));
    EXPECT_EQ(errorOf([] { killSwitchArm(settings, "utun6"); }), "(no error)");
    EXPECT_EQ(standinCalls(), concat(concat(kLoadAndEnable, {{kPfctl, "-X", "7"}}), kFlush));
    EXPECT_EQ(readAll(settings.pfConfFile), killSwitchRuleset("utun6", "192.0.2.10", 63685));
    EXPECT_EQ(readAll(settings.pfTokenFile), "12725239347465785087");
  }
}

TEST_F(KillSwitch, DisarmReloadsTheSystemRulesReleasesTheTokenAndRemovesBothFiles) {
  struct Case {
    std::optional<std::string> token;
    Calls calls;
  };
  const Calls reload = {{kPfctl, "-f", "/etc/pf.conf"}};
  const Case cases[] = {
      {std::nullopt, reload},
      {"12725239347465785087\n", {reload[0], {kPfctl, "-X", "12725239347465785087"}}},
      {" \t\n", reload},
  };
  for (const Case& c : cases) {
    writeAll(settings.pfConfFile, "armed");
    writeAll(settings.killSwitchWantedFile, "up with the kill switch\n");
    if (c.token) writeAll(settings.pfTokenFile, *c.token);
    // Releasing the reference fails: the rest goes on regardless.
    record(json::array({pfctlRule({"-X", "12725239347465785087"}, "pfctl: failed\n", 1)}));
    EXPECT_NO_THROW(killSwitchDisarm(settings));
    EXPECT_EQ(standinCalls(), c.calls);
    EXPECT_FALSE(exists(settings.pfTokenFile));
    EXPECT_FALSE(exists(settings.pfConfFile));
    EXPECT_FALSE(exists(settings.killSwitchWantedFile));
    EXPECT_FALSE(killSwitchArmed(settings));
  }
  record(json::array({pfctlRule({"-f", "/etc/pf.conf"}, "pfctl: failed\n", 1)}));
  EXPECT_NO_THROW(killSwitchDisarm(settings)) << "nothing armed, nothing to release";
  EXPECT_EQ(standinCalls(), reload) << "disarm with nothing armed";
}

// pf keeps blocking while the system's rules are not back: the record and
// the reference stay, the error says so, and the next release finishes.
TEST_F(KillSwitch, AFailedReleaseKeepsTheRecordAndTheTokenForTheNextOne) {
  writeAll(settings.pfConfFile, "armed");
  writeAll(settings.pfTokenFile, "42\n");
  record(json::array({pfctlRule({"-f", "/etc/pf.conf"},
                                "/etc/pf.conf:3: syntax error\npfctl: Syntax error in config "
                                "file: pf rules not loaded\n",
                                1)}));
  EXPECT_EQ(errorOf([] { killSwitchDisarm(settings); }),
            "The kill switch could not be released: /etc/pf.conf:3: syntax error\npfctl: Syntax "
            "error in config file: pf rules not loaded");
  EXPECT_EQ(standinCalls(), (Calls{{kPfctl, "-f", "/etc/pf.conf"}})) << "no -X";
  EXPECT_TRUE(killSwitchArmed(settings));
  EXPECT_EQ(readAll(settings.pfTokenFile), "42\n");

  record(json::array());
  killSwitchDisarm(settings);
  EXPECT_EQ(standinCalls(), (Calls{{kPfctl, "-f", "/etc/pf.conf"}, {kPfctl, "-X", "42"}}));
  EXPECT_FALSE(killSwitchArmed(settings));
}

// In force: the record, pf enabled and the kill switch's rules loaded, all
// three; pf is asked both questions at once.
TEST_F(KillSwitch, InForceNeedsTheRecordAnEnabledPfAndTheKillSwitchRules) {
  struct Case {
    bool record;
    std::string info, rules;
    bool inForce;
  };
  const Case cases[] = {
      {true, kInfoEnabled, kShownRules, true},   {false, kInfoEnabled, kShownRules, false},
      {true, kInfoDisabled, kShownRules, false}, {true, kInfoEnabled, kSystemRules, false},
      {true, kInfoEnabled, "", false},           {true, "", kShownRules, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(settings.pfConfFile);
    if (c.record) writeAll(settings.pfConfFile, "armed");
    record(json::array({pfctlRule({"-s", "info"}, c.info), pfctlRule({"-s", "rules"}, c.rules)}));
    EXPECT_EQ(killSwitchInForce(settings), c.inForce) << c.info << c.rules;
    Calls calls = standinCalls();
    std::sort(calls.begin(), calls.end());
    const Calls asked = {{kPfctl, "-s", "info"}, {kPfctl, "-s", "rules"}};
    EXPECT_EQ(calls, c.record ? asked : Calls{});
  }
}

TEST_F(KillSwitch, RearmOnlyWhenPfNoLongerEnforcesTheRules) {
  record(json::array());
  EXPECT_FALSE(killSwitchRearmIfReplaced(settings, "utun4")) << "not armed";
  EXPECT_EQ(standinCalls(), Calls{});

  writeAll(settings.pfConfFile, killSwitchRuleset("utun4", "192.0.2.10", 63685));
  writeAll(settings.pfTokenFile, "7");
  const Calls look = {{kPfctl, "-s", "info"}, {kPfctl, "-s", "rules"}};
  auto sortedCalls = [] {
    Calls calls = standinCalls();
    std::sort(calls.begin(), calls.begin() + std::min<size_t>(2, calls.size()));
    return calls;
  };
  record(json::array(
      {pfctlRule({"-s", "info"}, kInfoEnabled), pfctlRule({"-s", "rules"}, kShownRules)}));
  EXPECT_FALSE(killSwitchRearmIfReplaced(settings, "utun4"));
  EXPECT_EQ(sortedCalls(), look);

  // Someone loaded other rules, or disabled pf: armed again, with a new
  // reference for the one pf may have lost, and the states they let
  // through flushed.
  const Calls rearm = concat(concat(look, kLoadAndEnable), concat({{kPfctl, "-X", "7"}}, kFlush));
  for (const auto& [info, rules] :
       {std::pair{kInfoEnabled, kSystemRules}, std::pair{kInfoDisabled, kShownRules}}) {
    writeAll(settings.pfTokenFile, "7");
    record(json::array({pfctlRule({"-s", "info"}, info), pfctlRule({"-s", "rules"}, rules),
                        loadAndEnable(kEnabled)}));
    EXPECT_TRUE(killSwitchRearmIfReplaced(settings, "utun4"));
    EXPECT_EQ(sortedCalls(), rearm);
    EXPECT_EQ(readAll(settings.pfTokenFile), "12725239347465785087");
  }

  record(json::array({pfctlRule({"-s", "info"}, kInfoDisabled), loadAndEnable(kRefusedLoad, 1)}));
  EXPECT_EQ(errorOf([] { killSwitchRearmIfReplaced(settings, "utun4"); }), kRefusedLoadError);
}

TEST_F(KillSwitch, TheWishIsAFileThatOnlyAnUpWithTheKillSwitchLeaves) {
  EXPECT_FALSE(killSwitchWanted(settings));
  recordKillSwitchWish(settings, true);
  EXPECT_TRUE(killSwitchWanted(settings));
  recordKillSwitchWish(settings, false);
  EXPECT_FALSE(killSwitchWanted(settings));
  EXPECT_NO_THROW(recordKillSwitchWish(settings, false));
}

const LanAccess kLan{"10.66.66.0/24", "fd42:42:42::/64"};

// "Allow LAN" arms the LAN's passes beside the tunnel's, and a re-arm
// brings back what the record held.
TEST_F(KillSwitch, AllowLanArmsTheLansPassesAndARearmKeepsThem) {
  record(json::array({loadAndEnable(kEnabled)}));
  killSwitchArm(settings, "utun4", true);
  EXPECT_EQ(standinCalls(), concat(kLoadAndEnable, kFlush));
  EXPECT_EQ(readAll(settings.pfConfFile), killSwitchRuleset("utun4", "192.0.2.10", 63685, kLan));
  record(json::array({pfctlRule({"-s", "info"}, kInfoEnabled),
                      pfctlRule({"-s", "rules"}, kSystemRules), loadAndEnable(kEnabled)}));
  EXPECT_TRUE(killSwitchRearmIfReplaced(settings, "utun4"));
  EXPECT_EQ(readAll(settings.pfConfFile), killSwitchRuleset("utun4", "192.0.2.10", 63685, kLan));
}

// Status's "allowLan" is pf's word too: only rules in force that pass the LAN.
TEST_F(KillSwitch, TheViewPassesTheLanOnlyWhenTheRulesInForceDo) {
  const std::string lanRule = "pass out quick inet from any to 10.0.0.0/8 flags S/SA keep state\n";
  struct Case {
    std::string info, rules;
    KillSwitchView view;
  };
  const Case cases[] = {
      {kInfoEnabled, kShownRules + lanRule, {true, true}},
      {kInfoEnabled, kShownRules, {true, false}},
      {kInfoDisabled, kShownRules + lanRule, {false, false}},
  };
  writeAll(settings.pfConfFile, "armed");
  for (const Case& c : cases) {
    record(json::array({pfctlRule({"-s", "info"}, c.info), pfctlRule({"-s", "rules"}, c.rules)}));
    const KillSwitchView view = killSwitchView(settings);
    EXPECT_EQ(view.inForce, c.view.inForce) << c.info << c.rules;
    EXPECT_EQ(view.lanPassed, c.view.lanPassed) << c.info << c.rules;
  }
}

// Lockdown's block is armed as the kill switch is, with its own rules: a
// load with a new reference, then the flush, since the rules it replaces (a
// tunnel's, the LAN's) let flows through that it must not.
TEST_F(KillSwitch, LockdownBlockLoadsItsRulesWithANewReferenceAndFlushes) {
  record(json::array({loadAndEnable(kEnabled)}));
  lockdownBlock(settings, false);
  EXPECT_EQ(standinCalls(), concat(kLoadAndEnable, kFlush));
  EXPECT_EQ(readAll(settings.pfConfFile), lockdownRuleset("192.0.2.10", 63685));
  EXPECT_EQ(readAll(settings.pfTokenFile), "12725239347465785087");
  EXPECT_TRUE(killSwitchArmed(settings)) << "the record status reads";

  record(json::array({loadAndEnable(kEnabled)}));
  lockdownBlock(settings, true);
  EXPECT_EQ(standinCalls(), concat(kLoadAndEnable, kFlush));
  EXPECT_EQ(readAll(settings.pfConfFile), lockdownRuleset("192.0.2.10", 63685, kLan));

  record(json::array({loadAndEnable(kRefusedLoad, 1)}));
  EXPECT_EQ(errorOf([] { lockdownBlock(settings, false); }), kRefusedLoadError);
}

TEST_F(KillSwitch, TheLockdownWishIsAnOwnerOnlyFileThatKeepsItsLanChoice) {
  EXPECT_EQ(settings.lockdownFile, "/Library/Application Support/Quillmere/lockdown");
  EXPECT_FALSE(lockdownWish(settings));
  for (bool allowLan : {true, false}) {
    recordLockdownWish(settings, LockdownWish{allowLan});
    ASSERT_TRUE(lockdownWish(settings));
    EXPECT_EQ(lockdownWish(settings)->allowLan, allowLan);
    struct stat info;
    ASSERT_EQ(stat(settings.lockdownFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
  }
  // Whatever else it holds, the file means lockdown: the stricter one.
  writeAll(settings.lockdownFile, "lockdown, allow LAN, and more\n");
  ASSERT_TRUE(lockdownWish(settings));
  EXPECT_FALSE(lockdownWish(settings)->allowLan);
  recordLockdownWish(settings, std::nullopt);
  EXPECT_FALSE(lockdownWish(settings));
  EXPECT_NO_THROW(recordLockdownWish(settings, std::nullopt));
}

}  // namespace
}  // namespace quillmere
