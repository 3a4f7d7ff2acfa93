// The client check on Linux: SO_PEERCRED names the process that connected,
// its start time tells it apart from a later process with the same PID, and
// its program is verified through /proc/PID/exe with the build's signature
// format, as the bundle's tunnel program is.
#include "platform/client_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "platform/file_identity.h"
#include "platform/linux/signature_block.h"
#include "platform/linux/signature_check.h"
#include "platform/unique_fd.h"

namespace quillmere::platform {

namespace {

// Field 22 of /proc/PID/stat, in clock ticks since boot. The command name
// (field 2) may hold spaces and parentheses: the fields are counted from
// the last ")".
std::optional<uint64_t> startTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[1024];
  ssize_t length;
  do {
    length = read(file.get(), buffer, sizeof buffer - 1);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(length));
  size_t at = text.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  // Field 3 begins two characters after ")"; 19 more fields to the 22nd.
  at += 2;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  uint64_t ticks = 0;
  const char* end = text.data() + text.size();
  if (std::from_chars(text.data() + at, end, ticks).ec != std::errc()) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<ClientProcess> clientProcess(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  // A client in another PID namespace (a root shell outside the sandbox)
  // has no PID here: it is known by its user alone.
  if (credentials.pid <= 0) return ClientProcess{credentials.uid, 0, 0};
  std::optional<uint64_t> started = startTime(credentials.pid);
  if (!started) return std::nullopt;
  return ClientProcess{credentials.uid, credentials.pid, *started};
}

namespace {

// The verdict on a program's whole content, which a check hashes: kept
// for as long as the file keeps its identity (platform/file_identity.h),
// so that the app's every request does not hash it twice again. A program
// replaced or written since is checked anew.
FileMemo<bool>& verdicts() {
  static FileMemo<bool> memo;
  return memo;
}

// The memo is keyed by the file itself, never by a path a process names,
// and by what its content was judged against.
std::string verdictKey(const FileIdentity& identity, const std::string& requirement,
                       const std::string& signingPublicKey) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode) + "\n" +
         requirement + "\n" + signingPublicKey;
}

bool contentSatisfies(int program, const std::string& requirement,
                      const std::string& signingPublicKey) {
  const std::optional<FileIdentity> before = fileIdentity(program);
  if (!before) return false;
  const std::string key = verdictKey(*before, requirement, signingPublicKey);
  if (std::optional<bool> known = verdicts().find(key, *before)) return *known;
  const time_t began = std::time(nullptr);
  std::optional<signature::MappedFile> file = signature::MappedFile::map(program);
  if (!file) return false;
  const SignatureCheck check = checkSignedContents(file->contents(), requirement, signingPublicKey);
  const bool satisfies = check.outcome == SignatureCheck::Outcome::checked && check.status == 0;
  verdicts().remember(key, before, began, fileIdentity(program), satisfies);
  return satisfies;
}

}  // namespace

bool clientCodeSatisfies(int /*connection*/, const ClientProcess& process,
                         const std::string& requirement, const std::string& signingPublicKey) {
  // The program is held open while it is verified; the process must be the
  // same one before the open and after the verdict, so that a PID taken
  // over by another process meanwhile is never judged by its program.
  if (process.pid <= 0 || startTime(process.pid) != process.instance) return false;
  const std::string link = "/proc/" + std::to_string(process.pid) + "/exe";
  UniqueFd program(open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!program) return false;
  return contentSatisfies(program.get(), requirement, signingPublicKey) &&
         startTime(process.pid) == process.instance;
}

}  // namespace quillmere::platform
