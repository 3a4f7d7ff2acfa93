#include "killswitch/killswitch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/shutdown.h"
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
  } catch (const ToolRunsStopped&) {
    throw;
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

// Writes, checks and loads the ruleset: pf filters with it from here on if
// it is enabled.
void loadRuleset(const Settings& settings, const std::string& ruleset) {
  const std::string& conf = settings.pfConfFile;
  writeRecord(conf, ruleset, "Kill switch rules");
  // The check's verdict is its output: pfctl reports a rejected file there.
  std::string check = runToolChecked(kPfctl, {"-n", "-f", conf}, true);
  if (check.find("syntax error") != std::string::npos ||
      check.find("errors") != std::string::npos) {
    throw HelperError::failed("Kill switch rules were rejected: " + check);
  }
  PfRun load = pfctl({"-f", conf});
  if (!load.ok) fail("Kill switch rules were not loaded: ", load.output);
}

// Takes an enable reference of our own and records it, then releases a
// reference recorded earlier (one that pf lost, after a reboot or a
// disable), so that at most one is ever ours.
void enable(const Settings& settings) {
  PfRun enabled = pfctl({"-E"});
  std::optional<std::string> token = parseEnableToken(enabled.output);
  if (!enabled.ok || !token) fail("The packet filter could not be enabled: ", enabled.output);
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
void flushStates() {
  PfRun flushed = pfctl({"-F", "states"});
  if (!flushed.ok) fail("The packet filter's states could not be flushed: ", flushed.output);
}

// pf is enabled with a reference of ours: a load alone changes its rules.
bool ourReferenceHolds(const Settings& settings) {
  return heldToken(settings) && pfInfoShowsEnabled(pfctl({"-s", "info"}).output);
}

}  // namespace

void killSwitchArm(const Settings& settings, const std::string& interfaceName, bool allowLan) {
  loadRuleset(settings, killSwitchRuleset(interfaceName, settings.serverHost, settings.serverPort,
                                          lanAccess(settings, allowLan)));
  if (ourReferenceHolds(settings)) return;
  enable(settings);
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
  auto info = std::async(std::launch::async, [] { return pfctl({"-s", "info"}); });
  PfRun rules = pfctl({"-s", "rules"});
  PfRun shown = info.get();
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
  const std::optional<std::string> record = readUtf8File(settings.pfConfFile);
  const bool allowLan = record && rulesPassLan(*record);
  loadRuleset(settings, killSwitchRuleset(interfaceName, settings.serverHost, settings.serverPort,
                                          lanAccess(settings, allowLan)));
  // A disabled pf lost every reference, ours included.
  if (!pf.enabled || !heldToken(settings)) enable(settings);
  flushStates();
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
  loadRuleset(settings, lockdownRuleset(settings.serverHost, settings.serverPort,
                                        lanAccess(settings, allowLan)));
  if (!ourReferenceHolds(settings)) enable(settings);
  // Whatever an earlier ruleset let through (a tunnel's LAN, the tunnel
  // itself) must pass the block's rules again.
  flushStates();
}

}  // namespace quillmere
