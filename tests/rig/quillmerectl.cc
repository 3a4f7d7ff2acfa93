// A command-line client for the helper's control socket, for the rig and for
// trying requests by hand. Prints the helper's reply on one line; exits 0
// when the reply says "ok" true, 1 when it says false, 2 when no reply came.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Turns command-line arguments into one JSON request, sends it over a UNIX stream socket and
// prints the answer. main builds the request and judges the reply, while requestReply makes the
// exchange. Bad arguments and failed system calls end the process at once, so the code after each
// check can rely on it having passed.
constexpr char kUsage[] =
    "usage: quillmerectl [--socket PATH] status\n"
    "       quillmerectl [--socket PATH] up --key KEY --address ADDRESS [--dns NAME] "
    "[--kill-switch] [--allow-lan]\n"
    "       quillmerectl [--socket PATH] down\n"
    "       quillmerectl [--socket PATH] lockdown on|off [--allow-lan]\n"
    "       quillmerectl [--socket PATH] raw JSON\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "quillmerectl: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

std::string requestReply(const std::string& socketPath, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, because one byte must remain for the terminating zero that the
  // zeroed address supplies. No system call has failed here, so errno is set by hand for fail.
  if (socketPath.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail(socketPath);
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail(socketPath);
  // One write: the helper takes the request from its first read.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    fail("send");
  }
  std::string reply;
  char buffer[4096];
  // The reply has no length or end mark: it ends when the helper closes the connection. Replies
  // longer than the buffer arrive in pieces and are joined.
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read");
    if (got == 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath = "/var/run/quillmere.sock";
  // Recognised only as the first argument; removing the pair leaves the action at args[0].
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) usage();

  nlohmann::json request;
  const std::string action = args[0];
  if ((action == "status" || action == "down") && args.size() == 1) {
    request["action"] = action;
  } else if (action == "raw" && args.size() == 2) {
    // Null marks a raw request: the text is sent below exactly as typed, without parsing, so
    // malformed JSON can be tried too.
    request = nullptr;
  } else if (action == "up") {
    request["action"] = "up";
    for (size_t i = 1; i < args.size(); ++i) {
      // An option that needs a value but comes last matches no branch and ends in usage.
      const bool hasValue = i + 1 < args.size();
      if (args[i] == "--kill-switch") {
        request["killSwitch"] = true;
      } else if (args[i] == "--allow-lan") {
        request["allowLan"] = true;
      } else if (args[i] == "--key" && hasValue) {
        request["privateKey"] = args[++i];
      } else if (args[i] == "--address" && hasValue) {
        request["address"] = args[++i];
      } else if (args[i] == "--dns" && hasValue) {
        request["dns"] = args[++i];
      } else {
        usage();
      }
    }
    if (!request.contains("privateKey") || !request.contains("address")) usage();
  } else if (action == "lockdown" && args.size() >= 2 && (args[1] == "on" || args[1] == "off")) {
    request["action"] = "lockdown";
    request["enabled"] = args[1] == "on";
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] != "--allow-lan") usage();
      request["allowLan"] = true;
    }
  } else {
    usage();
  }

  const std::string reply = requestReply(socketPath, request.is_null() ? args[1] : request.dump());
  std::printf("%s\n", reply.c_str());
  // With exceptions off, an empty or malformed reply parses to a discarded value, which is not an
  // object and so gives status 2.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("ok")) return 2;
  // Only the JSON boolean true counts; "ok": 1 gives status 1.
  return parsed["ok"] == true ? 0 : 1;
}
