// The helper's installation settings: one read-only value, built once at
// startup and handed to every part that needs it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmere {

using DnsSets = std::map<std::string, std::vector<std::string>>;

struct Settings {
  std::string socketPath;
  std::string stateDir;
  std::string binDir;
  // The tunnel program: where the app bundle holds it (a path inside the
  // bundle), and the root-owned copy in binDir that the helper runs.
  std::string bundledTunnelProgram;
  std::string tunnelProgram;
  std::string interfaceFile;
  // The gateway through which the server's host route is pinned.
  std::string gatewayFile;
  std::string tunNameFile;
  // The PID of the tunnel program the helper started.
  std::string tunnelPidFile;
  // Written when a bring-up has finished every step; a tunnel without it
  // was left half-built.
  std::string upCompleteFile;
  std::string dnsStateFile;
  std::string pfConfFile;
  std::string pfTokenFile;
  std::string killSwitchWantedFile;  // present: the last "up" asked for the kill switch
  std::string lockdownFile;          // present: lockdown is on, until the user lifts it
  std::string serverHost;
  int64_t serverPort;
  std::string serverPublicKey;
  std::string presharedKey;
  // Seconds between the tunnel's keepalive packets to the server.
  int64_t keepaliveSeconds;
  // The tunnel network's address prefixes: a client's addresses are these
  // followed by its host number, in decimal for IPv4 and in hex for IPv6.
  std::string tunnelNetwork;
  std::string tunnelNetwork6;
  DnsSets dnsSets;
  int64_t mtu;
  int64_t maxRequestBytes;
  // The maker's Apple Team ID, which the tunnel program's signature must name.
  std::string teamId;
  // The key that signs the tunnel program on Linux, where no Apple check exists.
  std::string signingPublicKey;
};

// The settings of this build: fixed paths and limits, and the values of the
// deployment file it was configured with.
Settings deploymentSettings();

}  // namespace quillmere
