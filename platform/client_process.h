// Who is at the other end of a control connection, and whether its code
// satisfies the client requirement: how the helper knows the Quillmere app
// from any other process that may open its socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::platform {

// The peer of an accepted UNIX stream connection as the system records it.
// `instance` tells one process apart from a later one with the same PID: on
// macOS the audit token's PID version, which also changes when the process
// execs another program; on Linux the process's start time, which does not.
struct ClientProcess {
  uid_t uid;  // the effective user when it connected
  pid_t pid;
  uint64_t instance;
  bool operator==(const ClientProcess&) const = default;
};

// None when the system does not tell, or the process has gone. On Linux a
// client in another PID namespace has PID and instance 0: only its user is
// known, and no code check can pass for it.
std::optional<ClientProcess> clientProcess(int connection);

// Whether the code that `process`, the peer of `connection`, runs now
// satisfies `requirement`, checked while that same process instance is
// still the peer. macOS asks the Security framework for the guest code of
// the connection's audit token; Linux verifies the open /proc/PID/exe (the
// file the process runs, never the path it names) with the maker's
// `signingPublicKey`. False whenever anything cannot be checked.
bool clientCodeSatisfies(int connection, const ClientProcess& process,
                         const std::string& requirement, const std::string& signingPublicKey);

}  // namespace quillmere::platform
