// The client check on macOS: the connection's audit token, taken by the
// kernel when the client connected, names the process instance (its PID
// version changes at every exec), and the Security framework judges the
// code of exactly that instance (guest_code.h).
#include "platform/client_process.h"

#include <bsm/libbsm.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/darwin/guest_code.h"

namespace quillmere::platform {

namespace {

std::optional<audit_token_t> peerToken(int connection) {
  audit_token_t token;
  socklen_t length = sizeof token;
  if (getsockopt(connection, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &length) != 0 ||
      length != sizeof token) {
    return std::nullopt;
  }
  return token;
}

}  // namespace

std::optional<ClientProcess> clientProcess(int connection) {
  std::optional<audit_token_t> token = peerToken(connection);
  if (!token || audit_token_to_pid(*token) <= 0) return std::nullopt;
  return ClientProcess{audit_token_to_euid(*token), audit_token_to_pid(*token),
                       static_cast<uint64_t>(audit_token_to_pidversion(*token))};
}

bool clientCodeSatisfies(int connection, const ClientProcess& process,
                         const std::string& requirement, const std::string& /*signingPublicKey*/) {
  std::optional<audit_token_t> token = peerToken(connection);
  if (!token || audit_token_to_pid(*token) != process.pid ||
      static_cast<uint64_t>(audit_token_to_pidversion(*token)) != process.instance) {
    return false;
  }
  return guestCodeSatisfies(std::string(reinterpret_cast<const char*>(&*token), sizeof *token),
                            requirement);
}

}  // namespace quillmere::platform
