#include "tests/support/wireguard_rig.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <utility>

#include "base/files.h"
#include "base/runner.h"
#include "base/tool_paths.h"
#include "tests/support/process.h"
#include "tests/support/watching.h"
#include "uapi/uapi.h"

namespace quillmere::rig {

WireguardProcess::WireguardProcess(std::string interfaceName, bool ownNetwork,
                                   const std::string& shownAs)
    : interfaceName_(std::move(interfaceName)) {
  ::mkdir(kWireguardSocketDir, 0755);
  testing::Launch launch{.argv = {"/usr/bin/wireguard-go", interfaceName_},
                         // Never 0: wireguard-go then forks itself into the background.
                         .environment = {{"WG_PROCESS_FOREGROUND", "1"}},
                         .quiet = true};
  // unshare(1) makes the namespace and then becomes wireguard-go, so the PID
  // stays the tunnel's own.
  if (!shownAs.empty()) {
    launch.executable = launch.argv.front();
    launch.argv.front() = shownAs;
  }
  if (ownNetwork) launch.argv.insert(launch.argv.begin(), {"/usr/bin/unshare", "--net", "--"});
  pid_ = testing::startProcess(launch);
  const std::string socket = uapiSocketPath(interfaceName_);
  // The file appears at bind(), a moment before wireguard-go listens.
  if (!testing::eventually([&] { return uapiSocketPeer(interfaceName_).has_value(); })) {
    stop();
    throw std::runtime_error("wireguard-go did not create " + socket);
  }
}

WireguardProcess::~WireguardProcess() { stop(); }

void WireguardProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  try {
    testing::waitProcess(pid_);
  } catch (const std::exception&) {
    // Called from the destructor: a process that is already gone is stopped.
  }
  pid_ = -1;
}

std::string WireguardProcess::networkNamespace() const {
  return "/proc/" + std::to_string(pid_) + "/ns/net";
}

std::string runIn(const std::string& networkNamespace, const std::string& executable,
                  const std::vector<std::string>& arguments) {
  if (networkNamespace.empty()) return runToolChecked(executable, arguments);
  std::vector<std::string> entered{"--net=" + networkNamespace, "--", executable};
  entered.insert(entered.end(), arguments.begin(), arguments.end());
  return runToolChecked("/usr/bin/nsenter", entered);
}

}  // namespace quillmere::rig
