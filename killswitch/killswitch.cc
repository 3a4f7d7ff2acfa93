#include "killswitch/killswitch.h"

#include <unistd.h>

#include "control/helper_error.h"
#include "killswitch/ruleset.h"
#include "main/config.h"
#include "netconfig/sh.h"
#include "netconfig/state_file.h"
#include "netconfig/text.h"
#include "platform/system_log.h"

namespace quillmere {

namespace {

const char* const kPfctl = "/sbin/pfctl";

std::string pfctl(const std::vector<std::string>& arguments) { return sh(kPfctl, arguments, true); }

void pfctlIgnoringErrors(const std::vector<std::string>& arguments) {
  try {
    pfctl(arguments);
  } catch (...) {
    // Disarming is clean-up: every step runs whatever the others did.
  }
}

}  // namespace

const std::string& pfConfPath() {
  static const std::string path = stateDir + "/pf.conf";
  return path;
}

const std::string& pfTokenPath() {
  static const std::string path = stateDir + "/pf.token";
  return path;
}

void killSwitchArm(const std::string& interfaceName, const std::string& serverHost,
                   int64_t serverPort) {
  writeStateFile(pfConfPath(), killSwitchRuleset(interfaceName, serverHost, serverPort));
  std::string check = pfctl({"-n", "-f", pfConfPath()});
  if (check.find("syntax error") != std::string::npos ||
      check.find("errors") != std::string::npos) {
    throw HelperError::failed("Kill switch rules were rejected: " + check);
  }
  pfctl({"-f", pfConfPath()});
  std::string enabled = pfctl({"-E"});
  for (const auto& line : splitNonEmpty(enabled, '\n')) {
    if (line.find("Token :") == std::string::npos) continue;
    std::string token = trimBlanks(splitNonEmpty(line, ':').back());
    writeStateFile(pfTokenPath(), token);
  }
}

void killSwitchDisarm() {
  // The system's own rules go back before the enable reference is released,
  // and the ruleset file, the armed flag, goes last.
  pfctlIgnoringErrors({"-f", "/etc/pf.conf"});
  auto token = readStateFile(pfTokenPath());
  if (token && isValidUtf8(*token)) {
    std::string trimmed = trimWhitespace(*token);
    if (!trimmed.empty()) pfctlIgnoringErrors({"-X", trimmed});
    unlink(pfTokenPath().c_str());
  }
  unlink(pfConfPath().c_str());
}

bool killSwitchArmed() { return stateFileExists(pfConfPath()); }

void killSwitchRecoverIfStale(bool tunnelIsUp) {
  if (!killSwitchArmed() || tunnelIsUp) return;
  platform::systemLog("[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.");
  killSwitchDisarm();
}

}  // namespace quillmere
