#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "control/helper_error.h"
#include "control/validation.h"
#include "killswitch/killswitch.h"
#include "main/config.h"
#include "netconfig/dns.h"
#include "netconfig/routes.h"
#include "netconfig/sh.h"
#include "netconfig/text.h"
#include "tunnel/interface_name.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

namespace {

constexpr useconds_t pollMicroseconds = 100000;
constexpr int maxSleeps = 50;

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void waitForFile(const std::string& path) {
  for (int count = 0; !exists(path) && count < maxSleeps; ++count) usleep(pollMicroseconds);
}

std::optional<std::string> readUtf8File(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  if (!isValidUtf8(contents.str())) return std::nullopt;
  return contents.str();
}

// The recorded name alone, 0600, root's; the result is not checked because
// the tunnel program already runs and status reads the system anyway.
void writeInterfaceFile(const std::string& name) {
  unlink(interfaceFile.c_str());
  int fd = open(interfaceFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0600) != 0 ||
      write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
    // Left as it is: the teardown removes it whatever it holds.
  }
  close(fd);
}

// Steps 7 to 16: a failure here ends the bring-up without clean-up of its own.
std::string startTunnelProgram(const std::string& executable) {
  tunnelDown();
  unlink(tunNameFile.c_str());
  sh(executable, {"utun"}, false, Environment{{"WG_TUN_NAME_FILE", tunNameFile}});
  waitForFile(tunNameFile);
  std::optional<std::string> reported = readUtf8File(tunNameFile);
  if (!reported) throw HelperError::failed("The tunnel process did not start.");
  std::string name = trimWhitespace(*reported);
  if (!isInterfaceName(name)) {
    throw HelperError::failed("The tunnel process reported an unexpected interface name.");
  }
  writeInterfaceFile(name);
  std::string socket = uapiSocketPath(name);
  waitForFile(socket);
  if (!exists(socket)) throw HelperError::failed("The tunnel process did not start.");
  return name;
}

// Steps 17 to 21.
void configureTunnel(const std::string& name, const std::string& privateKey,
                     const std::string& address, const std::vector<std::string>& resolvers,
                     const std::string& gateway, bool killSwitch) {
  uapiConfigure(name, privateKey, serverPublicKey, presharedKey,
                serverHost + ":" + std::to_string(serverPort), 25);
  configureInterface(name, address, mtu);
  installRoutes(name, serverHost, gateway);
  saveAndSetDNS(resolvers, dnsStateFile);
  if (killSwitch) killSwitchArm(name, serverHost, serverPort);
}

}  // namespace

void tunnelUp(const std::string& privateKey, const std::string& address,
              const std::string& dnsFilter, bool killSwitch) {
  if (!isValidKey(privateKey)) throw HelperError::invalid("private key");
  if (!isValidAddress(address)) throw HelperError::invalid("address");
  auto resolvers = dnsSets.find(dnsFilter);
  if (resolvers == dnsSets.end()) throw HelperError::invalid("dns filter");
  std::string executable = provisionWireguardGo();
  assertRootOwnedExecutable(binDir);
  std::string gateway = currentDefaultGateway();

  std::string name = startTunnelProgram(executable);

  try {
    configureTunnel(name, privateKey, address, resolvers->second, gateway, killSwitch);
  } catch (...) {
    tunnelDown();
    throw;
  }
}

}  // namespace quillmere
