// The helper's process-wide configuration: set once by setConfiguration()
// before any other thread exists, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmere {

using DnsSets = std::map<std::string, std::vector<std::string>>;

extern std::string socketPath;
extern std::string stateDir;
extern std::string binDir;
extern std::string interfaceFile;
extern std::string tunNameFile;
extern std::string dnsStateFile;
extern std::string serverHost;
extern int64_t serverPort;
extern std::string serverPublicKey;
extern std::string presharedKey;
extern DnsSets dnsSets;
extern int64_t mtu;
extern int64_t maxRequestBytes;

// Sets every value above in the documented order. Idempotent, so tests may
// call it from their fixtures.
void setConfiguration();

}  // namespace quillmere
