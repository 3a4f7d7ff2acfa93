// A client that tries to pass the helper's client check as the signed app
// without being it: it connects as itself, waits until the helper has
// judged its program, then execs the signed quillmerectl. Its own request
// reaches the helper through the connection it made:
//
//   exec_race_client write-then-exec SOCKET SIGNED_CLIENT
//       writes the request, then execs;
//   exec_race_client exec-then-write SOCKET SIGNED_CLIENT
//       a child it leaves the connection to writes the request only once
//       the exec has happened, so the helper reads it from the signed app.
//
// The reply to that request goes to standard error; quillmerectl, which
// the process becomes, runs "status" on a connection of its own and prints
// its reply to standard output.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/watching.h"

namespace {

const std::string kRequest = R"({"action":"status"})";

int fail(const char* what) {
  std::perror(what);
  return 3;
}

// The child's part: the request once the parent has exec'd (when needed),
// then the reply to standard error.
[[noreturn]] void answerSide(int connection, int execDone, bool writeFirst) {
  if (!writeFirst) {
    char byte;
    // The pipe's write end is close-on-exec: end of file means the exec.
    while (read(execDone, &byte, 1) > 0) {
    }
    if (send(connection, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size())) {
      _exit(fail("send"));
    }
  }
  std::string reply;
  char buffer[4096];
  ssize_t got;
  while ((got = read(connection, buffer, sizeof buffer)) > 0) {
    reply.append(buffer, static_cast<size_t>(got));
  }
  std::fprintf(stderr, "%s", reply.c_str());
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const bool writeFirst = mode == "write-then-exec";
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return fail("readlink");
  self[length] = '\0';
  quillmere::testing::FileCloseWatch judged(self);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  int connection = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connection < 0 ||
      connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("connect");
  }
  // The helper's check at accept has opened and closed this program.
  if (!judged.waitForCloses(1)) return fail("no check at accept");

  int execDone[2];
  if (pipe2(execDone, O_CLOEXEC) != 0) return fail("pipe2");
  if (writeFirst && send(connection, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(kRequest.size())) {
    return fail("send");
  }
  pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    close(execDone[1]);
    answerSide(connection, execDone[0], writeFirst);
  }
  close(execDone[0]);
  close(connection);
  execl(argv[3], argv[3], "status", static_cast<char*>(nullptr));
  return fail("exec");
}
