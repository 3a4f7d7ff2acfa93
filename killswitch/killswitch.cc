#include "killswitch/killswitch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"
#include "killswitch/ruleset.h"

namespace quillmere {

namespace {

const char* const kSystemRules = "/etc/pf.conf";

struct PfRun {
  bool ok;             // started and exited with status 0
  std::string output;  // what pfctl printed, or why it could not run
};

// One pfctl run whose exit status counts. A pfctl that cannot start (or
// outlives its limit) counts as failed with the runner's text; the
// shutdown's stop passes through.
PfRun pfctl(const std::vector<std::string>& arguments) {
  try {
    ToolRun run = runTool(kPfctl, arguments);
    return {WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0, std::move(run.output)};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& output) {
  throw HelperError::failed(what + trimWhitespace(output));
}

// Replaces the file whole, owner-only and root's; std::system_error with the
// system's text when it cannot.
void replaceRecord(const std::string& path, const std::string& contents) {
  replaceFile(path, 0600, [&contents](int fd) {
    for (std::string_view rest = contents; !rest.empty();) {
      const ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category());
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Created by root, the file is root's already; this also makes its
    // group root's, where that is allowed.
    (void)!fchown(fd, 0, 0);
  });
}

void writeRecord(const std::string& path, const std::string& contents, const std::string& what) {
  try {
    replaceRecord(path, contents);
  } catch (const std::system_error& error) {
    throw HelperError::failed(what + " could not be written: " + error.code().message());
  }
}

std::optional<std::string> heldToken(const Settings& settings) {
  std::optional<std::string> token = readUtf8File(settings.pfTokenFile);
  if (!token) return std::nullopt;
  std::string trimmed = trimWhitespace(*token);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The tunnel's own networks, which "allow LAN" never passes: every client
// address is the tunnel network's prefix and a host number below 255.
std::optional<LanAccess> lanAccess(const Settings& settings, bool allowLan) {
  if (!allowLan) return std::nullopt;
  return LanAccess{settings.tunnelNetwork + "0/24", settings.tunnelNetwork6 + "/64"};
}

// pfctl's own lines for -E, which it prints also when the load before it
// failed: what is left of that run's output is the load's.
std::string withoutEnableLines(std::string_view output) {
  std::string rest;
  for (const auto& line : splitNonEmpty(output, '\n')) {
    if (line == "pf enabled" || line.find("Token :") != std::string::npos) continue;
    rest += line + "\n";
  }
  return rest;
}

// Writes the ruleset, then loads it and takes an enable reference in one
// run of pfctl, which loads before it enables whatever the order of its
// arguments. A load that pf refuses commits nothing: pfctl records the
// error and goes on to enable pf all the same, printing a token, and exits
// 1. That reference is given back at once, so a failed arming leaves pf's
// references as they were, and the error is the load's. pfctl stops at a
// failed -E, so a run without a token is the enable's failure. The new
// reference is recorded, then one recorded earlier is released (pf may
// have lost it, after a reboot or a disable), so that at most one is ever
// ours and pf stays enabled all along.
void loadAndEnable(const Settings& settings, const std::string& ruleset) {
  const std::string& conf = settings.pfConfFile;
  writeRecord(conf, ruleset, "Kill switch rules");
  PfRun run = pfctl({"-E", "-f", conf});
  std::optional<std::string> token = parseEnableToken(run.output);
  if (!token) fail("The packet filter could not be enabled: ", run.output);
  if (!run.ok) {
    runToolBestEffort(kPfctl, {"-X", *token});
    fail("Kill switch rules were not loaded: ", withoutEnableLines(run.output));
  }
  std::optional<std::string> earlier = heldToken(settings);
  try {
    replaceRecord(settings.pfTokenFile, *token);
  } catch (const std::system_error& error) {
    runToolBestEffort(kPfctl, {"-X", *token});
    throw HelperError::failed("The packet filter's enable token could not be written: " +
                              error.code().message());
  }
  if (earlier && *earlier != *token) runToolBestEffort(kPfctl, {"-X", *earlier});
}

// Ends every flow pf let through so far: each must pass the new rules again.
// pfctl flushes before it loads within one run, so this is a run of its own.
void flushStates() {
  PfRun flushed = pfctl({"-F", "states"});
  if (!flushed.ok) fail("The packet filter's states could not be flushed: ", flushed.output);
}

}  // namespace

void killSwitchArm(const Settings& settings, const std::string& interfaceName, bool allowLan) {
  loadAndEnable(settings, killSwitchRuleset(interfaceName, settings.serverHost, settings.serverPort,
                                            lanAccess(settings, allowLan)));
  // Every arming, a reconnect's too: the rules in force until this load
  // may have been anyone's (someone may have loaded "pass all" while the
  // reference was ours), and a flow they let through would keep passing on
  // its state. Flows through the tunnel carry on: its "flags any" pass
  // makes a new state at their next packet.
  flushStates();
}

void killSwitchDisarm(const Settings& settings) {
  // The user's wish goes first: a release that fails now must be retried by
  // a restart, not kept. Not checked: a wish left without a record keeps
  // nothing.
  unlink(settings.killSwitchWantedFile.c_str());
  // The system's own rules go back before the enable reference is released,
  // and the ruleset file, the armed flag, goes last. While the system's
  // rules are not back, pf still blocks: the record and the reference stay,
  // so that status tells the truth and a later release can finish.
  PfRun restored = pfctl({"-f", kSystemRules});
  if (!restored.ok && killSwitchArmed(settings)) {
    fail("The kill switch could not be released: ", restored.output);
  }
  if (!restored.ok) return;
  if (std::optional<std::string> token = readUtf8File(settings.pfTokenFile)) {
    std::string trimmed = trimWhitespace(*token);
    if (!trimmed.empty()) runToolBestEffort(kPfctl, {"-X", trimmed});
    unlink(settings.pfTokenFile.c_str());
  }
  unlink(settings.pfConfFile.c_str());
}

std::optional<std::string> parseEnableToken(std::string_view output) {
  std::optional<std::string> token;
  for (const auto& line : splitNonEmpty(output, '\n')) {
    if (line.find("Token :") == std::string::npos) continue;
    token = trimBlanks(splitNonEmpty(line, ':').back());
  }
  return token;
}

bool killSwitchArmed(const Settings& settings) { return entryExists(settings.pfConfFile); }

bool pfInfoShowsEnabled(std::string_view info) {
  for (const auto& line : splitNonEmpty(info, '\n')) {
    if (line.rfind("Status: Enabled", 0) == 0) return true;
  }
  return false;
}

// pfctl shows the loaded rules in its own normal form ("port = 63685",
// "user = 0", "keep state" added); the kill switch's are the ones with both
// default blocks and the pass to the server.
bool pfRulesAreKillSwitch(std::string_view rules, const Settings& settings) {
  bool blockOut = false, blockIn = false, server = false;
  const std::string toServer = " to " + settings.serverHost + " port";
  for (const auto& line : splitNonEmpty(rules, '\n')) {
    blockOut = blockOut || line.rfind("block return out", 0) == 0;
    blockIn = blockIn || line.rfind("block drop in", 0) == 0;
    server = server ||
             (line.rfind("pass out quick", 0) == 0 && line.find(toServer) != std::string::npos &&
              line.find(" user ") != std::string::npos);
  }
  return blockOut && blockIn && server;
}

PfView readPf(const Settings& settings) {
  // Side by side: each is a separate run of pfctl.
  const auto [shown, rules] = runSideBySide(
      [] {
        return pfctl({"-s", "info"});
      },
      [] {
        return pfctl({"-s", "rules"});
      });
  return {shown.ok && pfInfoShowsEnabled(shown.output),
          rules.ok && pfRulesAreKillSwitch(rules.output, settings),
          rules.ok && rulesPassLan(rules.output)};
}

bool killSwitchInForce(const Settings& settings) { return killSwitchView(settings).inForce; }

KillSwitchView killSwitchView(const Settings& settings) {
  if (!killSwitchArmed(settings)) return {};
  try {
    PfView pf = readPf(settings);
    const bool inForce = pf.enabled && pf.killSwitchRules;
    return {inForce, inForce && pf.lanPassed};
  } catch (const std::exception&) {
    return {};
  }
}

bool killSwitchRearmIfReplaced(const Settings& settings, const std::string& interfaceName) {
  if (!killSwitchArmed(settings)) return false;
  PfView pf = readPf(settings);
  if (pf.enabled && pf.killSwitchRules) return false;
  // The LAN's passes come back with the rules they were armed with.
  const std::optional<std::string> record = readUtf8File(settings.pfConfFile);
  killSwitchArm(settings, interfaceName, record && rulesPassLan(*record));
  return true;
}

void recordKillSwitchWish(const Settings& settings, bool wanted) {
  if (wanted) {
    writeRecord(settings.killSwitchWantedFile, "up with the kill switch\n",
                "The kill switch setting");
  } else if (unlink(settings.killSwitchWantedFile.c_str()) != 0 && errno != ENOENT) {
    throw HelperError::failed(std::string("The kill switch setting could not be removed: ") +
                              std::strerror(errno));
  }
}

bool killSwitchWanted(const Settings& settings) {
  return entryExists(settings.killSwitchWantedFile);
}

// The wish's two forms; anything else in the file still means lockdown, with
// the local networks blocked.
const char* const kLockdown = "lockdown\n";
const char* const kLockdownWithLan = "lockdown, allow LAN\n";

void recordLockdownWish(const Settings& settings, const std::optional<LockdownWish>& wish) {
  if (wish) {
    writeRecord(settings.lockdownFile, wish->allowLan ? kLockdownWithLan : kLockdown,
                "The lockdown setting");
  } else if (unlink(settings.lockdownFile.c_str()) != 0 && errno != ENOENT) {
    throw HelperError::failed(std::string("The lockdown setting could not be removed: ") +
                              std::strerror(errno));
  }
}

std::optional<LockdownWish> lockdownWish(const Settings& settings) {
  if (!entryExists(settings.lockdownFile)) return std::nullopt;
  return LockdownWish{readUtf8File(settings.lockdownFile) == kLockdownWithLan};
}

void lockdownBlock(const Settings& settings, bool allowLan) {
  loadAndEnable(settings, lockdownRuleset(settings.serverHost, settings.serverPort,
                                          lanAccess(settings, allowLan)));
  // Whatever an earlier ruleset let through (a tunnel's LAN, the tunnel
  // itself) must pass the block's rules again.
  flushStates();
}

}  // namespace quillmere
