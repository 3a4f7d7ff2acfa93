// The tunnel's life: provisioning, bring-up, status, teardown and the
// removal of an older installation.
#pragma once

#include <optional>
#include <string>

namespace quillmere {

extern const std::string teamRequirement;

std::string provisionWireguardGo();
void verifySignature(const std::string& at);
void assertRootOwnedExecutable(const std::string& path);

void tunnelUp(const std::string& privateKey, const std::string& address,
              const std::string& dnsFilter, bool killSwitch);
std::optional<std::string> activeInterface();
bool tunnelStatus();
void tunnelDown();
void removeLegacyInstall();

}  // namespace quillmere
