// What each stand-in provides to the dispatcher in main.cc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::standin {

using Args = std::vector<std::string>;  // argv without argv[0]

struct Reply {
  std::string output;  // written to standard output
  int status = 0;
};

struct Tool {
  std::string name;  // basename of argv[0]
  std::string path;  // where the helper runs it
  std::string usage;
  bool (*accepts)(const Args&);
  Reply (*effect)(const Args&);
  // Whether its effect reads and rewrites the stand-ins' state files: its
  // calls then run one at a time, as the real tool's are taken by the one
  // service or device behind it. Tools that act on the kernel through ip
  // are ordered by the kernel, as on macOS, and run side by side.
  bool keepsStateFiles = false;
  // For a tool whose writes go through a preferences lock as configd's do
  // (networksetup): the calls that write. Such a call reads the state
  // before it takes the lock, and is refused as stale when another write
  // committed in between; a rule can hold it there ("at": "lock").
  bool (*writesPreferences)(const Args&) = nullptr;
  // For a tool that keeps state files: the calls that only read them. They
  // share the state lock, as the real tool's readers meet side by side in
  // the service or device behind it (pf answers its ioctls, configd its
  // reads, concurrently); a call that writes still runs alone.
  bool (*onlyReads)(const Args&) = nullptr;
};

// The stale write's error, as SCPreferencesLock's kSCStatusStale (3005)
// reaches the tool's output, and its exit status.
inline constexpr char kStalePreferencesError[] =
    "Error: a write was attempted on a stale version of the preferences (3005).\n";
inline constexpr int kStalePreferencesStatus = 1;

// The tool named by `basename`, or nullopt.
std::optional<Tool> findTool(const std::string& basename);

bool ifconfigAccepts(const Args& args);
Reply ifconfigEffect(const Args& args);
bool routeAccepts(const Args& args);
Reply routeEffect(const Args& args);
bool networksetupAccepts(const Args& args);
bool networksetupWrites(const Args& args);
bool networksetupOnlyReads(const Args& args);
Reply networksetupEffect(const Args& args);
bool pfctlAccepts(const Args& args);
bool pfctlOnlyReads(const Args& args);
Reply pfctlEffect(const Args& args);
bool launchctlAccepts(const Args& args);
Reply launchctlEffect(const Args& args);

// Shared argument checks.
bool isIPv4(const std::string& text);
bool isIPv6(const std::string& text);
bool isInterfaceName(const std::string& text);
bool isDecimal(const std::string& text, unsigned long max);

}  // namespace quillmere::standin
