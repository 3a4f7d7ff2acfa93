// A client of the helper's control socket that can misbehave the ways a test
// needs: split a request, send nothing, or leave before the reply.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

inline constexpr char kControlSocketPath[] = "/var/run/quillmere.sock";

// Sends the request in one write and returns every byte of the reply, read
// until the helper closes the connection.
std::string controlRequest(std::string_view request,
                           const std::string& socketPath = kControlSocketPath);

// Sends `first`, waits until the helper has read all of it, then sends
// `second`; returns the reply. The helper's one read sees `first` alone.
std::string controlRequestInTwoWrites(std::string_view first, std::string_view second,
                                      const std::string& socketPath = kControlSocketPath);

// Connects and closes without sending anything.
void controlConnectAndClose(const std::string& socketPath = kControlSocketPath);

// Sends the request and closes without reading a reply. When `waitUntilRead`
// is set, closes only after the helper has read the request, so the helper is
// handling it (or writing its reply) when the client goes away.
void controlSendAndClose(std::string_view request, bool waitUntilRead = true,
                         const std::string& socketPath = kControlSocketPath);

}  // namespace quillmere
