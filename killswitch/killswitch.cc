#include "killswitch/killswitch.h"

#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"
#include "killswitch/ruleset.h"
#include "platform/system_log.h"

namespace quillmere {

namespace {

std::string pfctl(const std::vector<std::string>& arguments) { return sh(kPfctl, arguments, true); }

}  // namespace

void killSwitchArm(const Settings& settings, const std::string& interfaceName) {
  const std::string& conf = settings.pfConfFile;
  // Not checked: the check and the load below read the file and meet
  // whatever a failed write left there.
  (void)writeFileAtomically(
      conf, killSwitchRuleset(interfaceName, settings.serverHost, settings.serverPort));
  std::string check = pfctl({"-n", "-f", conf});
  if (check.find("syntax error") != std::string::npos ||
      check.find("errors") != std::string::npos) {
    throw HelperError::failed("Kill switch rules were rejected: " + check);
  }
  pfctl({"-f", conf});
  if (auto token = parseEnableToken(pfctl({"-E"}))) {
    // Not checked: without the file the disarm releases no enable
    // reference, and pf stays enabled with the system's own rules back.
    (void)writeFileAtomically(settings.pfTokenFile, *token);
  }
}

void killSwitchDisarm(const Settings& settings) {
  // The system's own rules go back before the enable reference is released,
  // and the ruleset file, the armed flag, goes last.
  shBestEffort(kPfctl, {"-f", "/etc/pf.conf"});
  auto token = readUtf8File(settings.pfTokenFile);
  if (token) {
    std::string trimmed = trimWhitespace(*token);
    if (!trimmed.empty()) shBestEffort(kPfctl, {"-X", trimmed});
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

void killSwitchRecoverIfStale(const Settings& settings, bool tunnelIsUp) {
  if (!killSwitchArmed(settings) || tunnelIsUp) return;
  platform::systemLog("[Quillmere] Found kill switch armed with no tunnel \u2014 releasing it.");
  killSwitchDisarm(settings);
}

}  // namespace quillmere
