// pfctl on nftables. The loaded main ruleset filters only while at least
// one enable reference is held, as pf's enable count does on macOS; pf's
// states are connections marked by a pass, kept until flushed.
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "standins/pf_rules.h"
#include "standins/run.h"
#include "standins/state_files.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

const std::string kLoadedRules = kPfStateDir + "/loaded.conf";  // the pf.conf text loaded
const std::string kLoadedRuleset = kPfStateDir + "/ruleset.nft";
const std::string kTokens = kPfStateDir + "/tokens";
const std::string kStateMark = kPfStateDir + "/state-mark";
const std::string kApplyFile = kPfStateDir + "/apply.nft";

std::vector<std::string> loadTokens() {
  std::string text;
  readFile(kTokens, text);
  return lines(text);
}

void saveTokens(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) text += token + "\n";
  writeFileAtomically(kTokens, text);
}

std::string newToken() {
  std::uint64_t value = 0;
  while (value == 0) {
    if (getrandom(&value, sizeof value, 0) != sizeof value) value = 0;
  }
  return std::to_string(value);
}

// The connection mark that the states of this generation carry; a flush
// moves to the next, so that no earlier connection counts as a state.
int stateMark() {
  std::string text;
  if (!readFile(kStateMark, text)) return 1;
  try {
    return std::max(1, std::stoi(text));
  } catch (const std::exception&) {
    return 1;
  }
}

// Makes the kernel's table match the state: present exactly when a ruleset
// with filter rules is loaded and a reference is held. One nft transaction,
// so there is no moment without the old or the new rules.
Reply apply() {
  std::string loaded;
  std::string script = "table inet " + kPfTable + "\ndelete table inet " + kPfTable + "\n";
  const auto parsed = readFile(kLoadedRules, loaded) ? parsePfConf(loaded) : PfParse{};
  if (parsed.rules.empty()) {
    std::remove(kLoadedRuleset.c_str());  // a main ruleset without filter rules filters nothing
  } else {
    const std::string table = nftTable(parsed.rules, boundPorts(), stateMark());
    writeFileAtomically(kLoadedRuleset, table);
    if (!loadTokens().empty()) script += table;
  }
  writeFileAtomically(kApplyFile, script);
  auto result = run({kNftPath, "-f", kApplyFile});
  if (result.status == 0) return {};
  return {"pfctl: " + trimmed(result.output) + "\n", 1};
}

// A load: `refused` when pf refuses the ruleset, which pfctl records and
// goes past; any other failure ends its run.
struct Load {
  Reply reply;
  bool refused = false;
};

Load load(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return {{"pfctl: " + path + ": " + std::strerror(errno) + "\n", 1}};
  const auto parsed = parsePfConf(text);
  if (parsed.errorLine) {
    return {{path + ":" + std::to_string(*parsed.errorLine) +
                 ": syntax error\npfctl: Syntax error in config file: pf rules not loaded\n",
             1},
            true};
  }
  writeFileAtomically(kLoadedRules, text);
  return {apply()};
}

Reply showInfo() {
  const bool enabled = !loadTokens().empty();
  return {std::string("No ALTQ support in kernel\nALTQ related functions disabled\n") +
              (enabled ? "Status: Enabled" : "Status: Disabled") +
              " for 0 days 00:00:00           Debug: Urgent\n",
          0};
}

Reply showRules() {
  std::string loaded;
  if (!readFile(kLoadedRules, loaded)) return {"", 0};
  return {showRules(parsePfConf(loaded)), 0};
}

Reply flushStates() {
  writeFileAtomically(kStateMark, std::to_string(stateMark() + 1) + "\n");
  auto applied = apply();
  if (applied.status != 0) return applied;
  return {"states cleared\n", 0};
}

Reply enable() {
  auto tokens = loadTokens();
  const std::string token = newToken();
  tokens.push_back(token);
  saveTokens(tokens);
  auto applied = apply();
  if (applied.status != 0) return applied;
  return {"pf enabled\nToken : " + token + "\n", 0};
}

Reply release(const std::string& token) {
  auto tokens = loadTokens();
  auto held = std::find(tokens.begin(), tokens.end(), token);
  if (held == tokens.end()) return {"pfctl: DIOCSTOPREF: Invalid argument\n", 1};
  tokens.erase(held);
  saveTokens(tokens);
  auto applied = apply();
  if (applied.status != 0) return applied;
  return {tokens.empty() ? "pf disabled\n" : "", 0};
}

// What one run of `-F states`, `-f FILE` and `-E` asks, in any order.
struct Actions {
  bool flush = false, enable = false;
  std::optional<std::string> file;
};

std::optional<Actions> actionsOf(const Args& args) {
  Actions actions;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-E" && !actions.enable) {
      actions.enable = true;
    } else if (args[i] == "-F" && i + 1 < args.size() && args[i + 1] == "states" &&
               !actions.flush) {
      actions.flush = true;
      ++i;
    } else if (args[i] == "-f" && i + 1 < args.size() && !args[i + 1].empty() && !actions.file) {
      actions.file = args[++i];
    } else {
      return std::nullopt;
    }
  }
  if (!actions.flush && !actions.enable && !actions.file) return std::nullopt;
  return actions;
}

// pfctl's order within one run, whatever the order of its arguments (BSD
// pfctl.c, main()): flush, then load, then enable. A ruleset that pf
// refuses is recorded and the run goes on, so -E still enables pf and
// prints its token, and the run exits 1; any other failure ends the run
// where it happens.
Reply runInPfctlsOrder(const Actions& actions) {
  Reply run;
  auto stop = [&run](const Reply& failed) { return Reply{run.output + failed.output, 1}; };
  if (actions.flush) {
    Reply flushed = flushStates();
    if (flushed.status != 0) return stop(flushed);
    run.output += flushed.output;
  }
  if (actions.file) {
    Load loaded = load(*actions.file);
    if (loaded.reply.status != 0 && !loaded.refused) return stop(loaded.reply);
    run.output += loaded.reply.output;
    run.status = loaded.reply.status;
  }
  if (actions.enable) {
    Reply enabled = enable();
    if (enabled.status != 0) return stop(enabled);
    run.output += enabled.output;
  }
  return run;
}

}  // namespace

bool pfctlAccepts(const Args& args) {
  if (args == Args{"-s", "info"} || args == Args{"-s", "rules"}) return true;
  if (args.size() == 2 && args[0] == "-X") return !args[1].empty();
  return actionsOf(args).has_value();
}

bool pfctlOnlyReads(const Args& args) { return args[0] == "-s"; }

Reply pfctlEffect(const Args& args) {
  mkdir(kPfStateDir.c_str(), 0755);
  if (args[0] == "-s") return args[1] == "info" ? showInfo() : showRules();
  if (args[0] == "-X") return release(args[1]);
  return runInPfctlsOrder(*actionsOf(args));
}

}  // namespace quillmere::standin
