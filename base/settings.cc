#include "base/settings.h"

#include "deployment.h"
#include "platform/code_signature.h"

namespace quillmere {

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
      .serverPublicKey = deployment::serverPublicKey,
      .presharedKey = deployment::presharedKey,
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
