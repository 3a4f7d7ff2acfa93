#include "base/settings.h"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/validation.h"
#include "deployment.h"
#include "platform/code_signature.h"

namespace quillmere {

namespace {

// A key of the deployment, which the configure step checked already; a
// build that got past it with a malformed one stops here, at the start.
WireguardKey deploymentKey(std::string_view text, const char* field) {
  std::optional<WireguardKey> key = parseKey(text);
  if (!key) throw std::invalid_argument(std::string("The deployment's ") + field + " is not a key");
  return *key;
}

}  // namespace

Settings deploymentSettings() {
  const std::string stateDir = "/Library/Application Support/Quillmere";
  const std::string binDir = stateDir + "/bin";
  const std::string tunnelProgramName = "wireguard-go";
  return Settings{
      .socketPath = "/var/run/quillmere.sock",
      .stateDir = stateDir,
      .binDir = binDir,
      .bundledTunnelProgram = "Contents/Resources/helper/bin/" + tunnelProgramName,
      .tunnelProgram = binDir + "/" + tunnelProgramName,
      .tunnelProgramLauncher = deployment::tunnelProgramLauncher,
      .interfaceFile = stateDir + "/interface",
      .gatewayFile = stateDir + "/gateway",
      .tunNameFile = stateDir + "/tun-name",
      .tunnelPidFile = stateDir + "/tunnel.pid",
      .upCompleteFile = stateDir + "/up-complete",
      .dnsStateFile = stateDir + "/dns-backup.json",
      .pfConfFile = stateDir + "/pf.conf",
      .pfTokenFile = stateDir + "/pf.token",
      .killSwitchWantedFile = stateDir + "/kill-switch-wanted",
      .lastErrorFile = stateDir + "/last-error",
      .lockdownFile = stateDir + "/lockdown",
      .serverHost = deployment::serverHost,
      .serverPort = 63685,
      .serverPublicKey = deploymentKey(deployment::serverPublicKey, "serverPublicKey"),
      .presharedKey = deploymentKey(deployment::presharedKey, "presharedKey"),
      .keepaliveSeconds = 25,
      .reviveAfterSeconds = deployment::reviveAfterSeconds,
      .tunnelNetwork = "10.66.66.",
      .tunnelNetwork6 = "fd42:42:42::",
      .dnsSets =
          {
              {"default", {deployment::dnsDefault[0], deployment::dnsDefault[1]}},
              {"filtered", {deployment::dnsFiltered[0], deployment::dnsFiltered[1]}},
              {"family", {deployment::dnsFamily[0], deployment::dnsFamily[1]}},
          },
      .mtu = 1420,
      .maxRequestBytes = 4096,
      .teamId = deployment::teamId,
      .signingPublicKey = deployment::signingPublicKey,
      .clientRequirement =
          platform::clientRequirement(deployment::clientIdentifier, deployment::teamId),
  };
}

}  // namespace quillmere
