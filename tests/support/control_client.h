// A client of the helper's control socket that can misbehave the ways a test
// needs: split a request, send nothing, or leave before the reply.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Threads that each connect, send `request` and close without reading, over
// and over, until stopped: the helper keeps its end until it has answered.
// A failed connect (the helper gone, or refusing) is tried again.
class RequestFlood {
 public:
  RequestFlood(int threads, std::string request);
  ~RequestFlood() { stop(); }
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;
  void stop();
  long sent() const { return sent_; }

 private:
  void run();
  const std::string request_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> workers_;
};

// `argv` as the sandbox's administrator (uid 501, in staff and admin): a
// user who may reach the socket but is not root, whose client the helper
// checks by its code.
std::vector<std::string> asAdministrator(std::vector<std::string> argv);

// Writes `contents` as the program /tmp/clients/`name`, which the
// administrator can run (the build tree need not be open to others), and
// returns its path.
std::string placeClientProgram(const std::string& name, const std::string& contents);

}  // namespace quillmere
