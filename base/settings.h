// The helper's installation settings: one read-only value, built once at
// startup and handed to every part that needs it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/wireguard_key.h"

namespace quillmere {

// WireGuard refuses a session this long after its handshake; with the
// keepalive a live tunnel handshakes again about every two minutes.
inline constexpr int64_t kSessionLifetimeSeconds = 180;

using DnsSets = std::map<std::string, std::vector<std::string>>;

struct Settings {
  std::string socketPath;
  std::string stateDir;
  std::string binDir;
  // The tunnel program: where the app bundle holds it (a path inside the
  // bundle), and the root-owned copy in binDir that the helper runs.
  std::string bundledTunnelProgram;
  std::string tunnelProgram;
  // Linux test deployments only, empty elsewhere: a program that runs the
  // copy with the copy's path as argv[0], which then counts as the copy.
  std::string tunnelProgramLauncher;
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
  // The last failure of "up", "down" or the route monitor, which status
  // tells until a successful "up"; kept across restarts.
  std::string lastErrorFile;
  std::string lockdownFile;  // present: lockdown is on, until the user lifts it
  std::string serverHost;
  int64_t serverPort;
  // Checked when the settings are built: a deployment's key that is no key
  // never reaches a request.
  WireguardKey serverPublicKey;
  WireguardKey presharedKey;
  // Seconds between the tunnel's keepalive packets to the server.
  int64_t keepaliveSeconds;
  // How old the latest handshake may grow, while the Mac has a network,
  // before the route monitor revives the tunnel: WireGuard's session
  // lifetime, unless the deployment shortens it (the test deployment does,
  // for the rig's outage).
  int64_t reviveAfterSeconds;
  // The tunnel network's address prefixes: a client's addresses are these
  // followed by its host number, in decimal for IPv4 and in hex for IPv6.
  std::string tunnelNetwork;
  std::string tunnelNetwork6;
  DnsSets dnsSets;
  int64_t mtu;
  int64_t maxRequestBytes;
  // The maker's Apple Team ID, which the tunnel program's signature must name.
  std::string teamId;
  // The key that signs the tunnel program, and the app, on Linux, where no
  // Apple check exists.
  std::string signingPublicKey;
  // What a client of the control socket that is not root must satisfy:
  // the app's identifier under the team's signature, anchored at Apple.
  std::string clientRequirement;
};

// The settings of this build: fixed paths and limits, and the values of the
// deployment file it was configured with.
Settings deploymentSettings();

}  // namespace quillmere
