#include "main/config.h"

#include "deployment.h"

namespace quillmere {

std::string socketPath;
std::string stateDir;
std::string binDir;
std::string interfaceFile;
std::string tunNameFile;
std::string dnsStateFile;
std::string serverHost;
int64_t serverPort = 0;
std::string serverPublicKey;
std::string presharedKey;
DnsSets dnsSets;
int64_t mtu = 0;
int64_t maxRequestBytes = 0;

void setConfiguration() {
  socketPath = "/var/run/quillmere.sock";
  stateDir = "/Library/Application Support/Quillmere";
  binDir = stateDir + "/bin";
  interfaceFile = stateDir + "/interface";
  tunNameFile = stateDir + "/tun-name";
  dnsStateFile = stateDir + "/dns-backup.json";
  serverHost = deployment::serverHost;
  serverPort = 63685;
  serverPublicKey = deployment::serverPublicKey;
  presharedKey = deployment::presharedKey;
  dnsSets = {
      {"default", {deployment::dnsDefault[0], deployment::dnsDefault[1]}},
      {"filtered", {deployment::dnsFiltered[0], deployment::dnsFiltered[1]}},
      {"family", {deployment::dnsFamily[0], deployment::dnsFamily[1]}},
  };
  mtu = 1420;
  maxRequestBytes = 4096;
}

}  // namespace quillmere
