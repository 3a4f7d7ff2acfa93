#include <unistd.h>

#include "killswitch/killswitch.h"
#include "main/config.h"
#include "netconfig/dns.h"
#include "netconfig/routes.h"
#include "netconfig/sh.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

// Clean-up runs every step whatever happened before; a tool that fails or
// cannot start changes nothing about the steps that follow.
void runIgnoringFailure(const std::string& executable, const std::vector<std::string>& arguments) {
  try {
    sh(executable, arguments, true);
  } catch (const std::exception&) {
  }
}

}  // namespace

void tunnelDown() {
  killSwitchDisarm();
  restoreDNS(dnsStateFile);
  if (std::optional<std::string> name = activeInterface()) {
    removeRoutes(*name, serverHost);
    runIgnoringFailure("/sbin/ifconfig", {*name, "down"});
    unlink(uapiSocketPath(*name).c_str());
  }
  // Also ends a tunnel program left by a bring-up that failed before it
  // recorded anything.
  runIgnoringFailure("/usr/bin/pkill", {"-f", "Quillmere/bin/wireguard-go"});
  unlink(interfaceFile.c_str());
  unlink(tunNameFile.c_str());
}

}  // namespace quillmere
