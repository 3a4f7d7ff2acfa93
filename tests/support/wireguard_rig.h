// Test and benchmark rig around Debian's wireguard-go. Runs only where
// /var/run and the network are private (the sandbox).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::rig {

// One /usr/bin/wireguard-go in foreground mode for `interfaceName`, in the
// current network namespace or, with `ownNetwork`, in a fresh one; with
// `shownAs`, under that argv[0], as the Linux tunnel program runs it under
// the helper's copy's path. Ended by its PID when destroyed.
class WireguardProcess {
 public:
  explicit WireguardProcess(std::string interfaceName, bool ownNetwork = false,
                            const std::string& shownAs = "");
  ~WireguardProcess();
  WireguardProcess(const WireguardProcess&) = delete;
  WireguardProcess& operator=(const WireguardProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& interfaceName() const { return interfaceName_; }
  // "/proc/<pid>/ns/net", for nsenter.
  std::string networkNamespace() const;

 private:
  void stop();

  std::string interfaceName_;
  pid_t pid_ = -1;
};

// Runs a tool through the command runner inside `networkNamespace` (a
// /proc/<pid>/ns/net path) by way of nsenter; empty means here.
std::string runIn(const std::string& networkNamespace, const std::string& executable,
                  const std::vector<std::string>& arguments);

}  // namespace quillmere::rig
