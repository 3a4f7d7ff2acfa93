#include "tunnel/provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "platform/bundle.h"
#include "platform/code_signature.h"
#include "platform/file_digest.h"
#include "platform/file_identity.h"
#include "platform/quarantine.h"
#include "platform/unique_fd.h"
#include "tunnel/tunnel.h"

namespace quillmere {

bool sameContent(int a, int b) {
  struct stat first;
  struct stat second;
  if (fstat(a, &first) != 0 || fstat(b, &second) != 0 || first.st_size != second.st_size) {
    return false;
  }
  std::optional<platform::FileDigest> digestA = platform::fileDigest(a);
  std::optional<platform::FileDigest> digestB = digestA ? platform::fileDigest(b) : std::nullopt;
  return digestA && digestB && *digestA == *digestB;
}

namespace {

// Root alone may run the copy: a user who could start it (suspended, say)
// would have a process that the system names as running the copy.
constexpr mode_t kCopyMode = 0700;

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

// The state directory and binDir hold what root runs: where they exist,
// each must be a real directory that no one but root can change. The
// helper refuses rather than repairs; repair is the administrator's call.
void assertRootOwnedDirectory(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throwErrno();
  }
  if (!S_ISDIR(info.st_mode)) throw HelperError::insecure(path + " is not a directory");
  if (info.st_uid != 0) throw HelperError::insecure(path + " is not owned by root");
  if ((info.st_mode & 022) != 0) {
    throw HelperError::insecure(path + " is writable by non-root users");
  }
}

// The bundle's program, opened without following a final link and without
// blocking (a FIFO there must not hang the helper), and only when it is a
// regular file. Everything after reads this descriptor, never the path.
platform::UniqueFd openSource(const std::string& source, struct stat& info) {
  platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    struct stat entry;
    if (lstat(source.c_str(), &entry) != 0 && errno == ENOENT) {
      throw HelperError::failed("The bundled tunnel component is missing. Reinstall Quillmere.");
    }
    throw HelperError::insecure(source + " is not a regular file");
  }
  if (fstat(in.get(), &info) != 0) throwErrno();
  if (!S_ISREG(info.st_mode)) throw HelperError::insecure(source + " is not a regular file");
  return in;
}

void copyAll(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t written = write(out, buffer + done, static_cast<size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        throwErrno();
      }
      done += written;
    }
  }
}

// A fresh copy is made owner-only under a temporary name, streamed from the
// bundle's, and checked there; only a copy that passes replaces
// `destination`, so a refused program is never left where others can read
// or run it. The program that runs the old copy is ended first, keeping the
// kill switch as a reconnect does: once its file is replaced, the system no
// longer names the copy's path for it (Linux adds " (deleted)", macOS may
// name another path or none), so no later teardown would know it, and its
// routes would stay in the new tunnel's way.
void installFreshCopy(const Settings& settings, int source, const std::string& destination) {
  replaceFile(
      destination, kCopyMode,
      [source](int out) {
        if (fchown(out, 0, 0) != 0 || fchmod(out, 0700) != 0) throwErrno();
        copyAll(source, out);
      },
      [&settings, &destination](const std::string& temporary) {
        platform::removeQuarantine(temporary);
        verifySignature(settings, temporary, destination);
        assertRootOwnedExecutable(temporary, destination);
        if (entryExists(destination)) tunnelDown(settings, /*keepKillSwitch=*/true);
      });
}

// The copies whose signature passed, each with the team and key it passed
// for, and for as long as it is provably the file that passed
// (platform/file_identity.h). The copy lies in a directory that no one but root
// can change, checked before every use, so only root could write it, and
// any write shows. Kept in memory alone: a restarted helper checks again.
platform::FileMemo<std::string>& signedCopies() {
  static platform::FileMemo<std::string> memo;
  return memo;
}

std::string signer(const Settings& settings) {
  return settings.teamId + "\n" + settings.signingPublicKey;
}

// A copy with the bundle's content is kept, and checked in place: its signature unless it
// is unchanged since it last passed, its ownership and mode every time.
void checkExistingCopy(const Settings& settings, const std::string& destination) {
  const time_t began = std::time(nullptr);
  const std::optional<platform::FileIdentity> before = platform::fileIdentity(destination);
  const bool passedBefore =
      before && signedCopies().find(destination, *before) == std::optional(signer(settings));
  if (!passedBefore) verifySignature(settings, destination, destination);
  assertRootOwnedExecutable(destination, destination);
  platform::UniqueFd copy(
      open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!copy || fstat(copy.get(), &info) != 0) throwErrno();
  // Set only when it differs: setting it touches the change time, which
  // would make the copy look changed at every check.
  if ((info.st_mode & 07777) != kCopyMode && fchmod(copy.get(), kCopyMode) != 0) throwErrno();
  if (!passedBefore) {
    signedCopies().remember(destination, before, began, platform::fileIdentity(destination),
                            signer(settings));
  }
}

// The digest of the open file `fd`, which `path` names, kept for as long as
// the file provably is the one that was read (platform/file_identity.h): the
// bundle's program and the copy are each read once in the life of the
// process unless they change. The descriptor must be the file the path
// names now, or nothing is kept.
std::optional<platform::FileDigest> keptDigest(int fd, const std::string& path) {
  static platform::FileMemo<platform::FileDigest> memo;
  const time_t began = std::time(nullptr);
  const std::optional<platform::FileIdentity> opened = platform::fileIdentity(fd);
  const std::optional<platform::FileIdentity> before = platform::fileIdentity(path);
  const bool same = opened && before && *before == *opened;
  if (same) {
    if (std::optional<platform::FileDigest> kept = memo.find(path, *before)) return kept;
  }
  std::optional<platform::FileDigest> digest = platform::fileDigest(fd);
  if (digest && same) memo.remember(path, before, began, platform::fileIdentity(path), *digest);
  return digest;
}

// Whether the copy at `destination` is a regular file with exactly the
// bundle's content. An update may keep the program's size, so the size
// alone says nothing.
bool copyMatches(int source, const std::string& sourcePath, const std::string& destination) {
  platform::UniqueFd copy(
      open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!copy || fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  struct stat sourceInfo;
  if (fstat(source, &sourceInfo) != 0 || sourceInfo.st_size != info.st_size) return false;
  std::optional<platform::FileDigest> a = keptDigest(source, sourcePath);
  std::optional<platform::FileDigest> b = a ? keptDigest(copy.get(), destination) : std::nullopt;
  return a && b && *a == *b;
}

}  // namespace

void createRootDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) == 0) {
      if (chown(prefix.c_str(), 0, 0) != 0 || chmod(prefix.c_str(), 0755) != 0) return;
    }
    if (slash == std::string::npos) return;
  }
}

std::string provisionWireguardGo(const Settings& settings) {
  std::string source = platform::appBundlePath() + "/" + settings.bundledTunnelProgram;
  const std::string& destination = settings.tunnelProgram;
  assertTrustedStateDirectory(settings);
  struct stat sourceInfo;
  platform::UniqueFd in = openSource(source, sourceInfo);

  createRootDirectories(settings.binDir);
  if (copyMatches(in.get(), source, destination)) {
    checkExistingCopy(settings, destination);
  } else {
    installFreshCopy(settings, in.get(), destination);
  }
  return destination;
}

void assertTrustedStateDirectory(const Settings& settings) {
  assertRootOwnedDirectory(settings.stateDir);
  assertRootOwnedDirectory(settings.binDir);
}

void verifySignature(const Settings& settings, const std::string& path, const std::string& at) {
  platform::SignatureCheck check = platform::checkCodeSignature(
      path, platform::tunnelProgramRequirement(settings.teamId), settings.signingPublicKey);
  switch (check.outcome) {
    case platform::SignatureCheck::Outcome::unreadable:
      throw HelperError::insecure(at + " has no readable code signature");
    case platform::SignatureCheck::Outcome::requirementRejected:
      throw HelperError::failed("Could not build the signing requirement");
    case platform::SignatureCheck::Outcome::checked:
      break;
  }
  if (check.status != 0) {
    throw HelperError::insecure(at + " is not signed by Harlow Forge (" +
                                std::to_string(check.status) + ")");
  }
}

void assertRootOwnedExecutable(const std::string& path, const std::string& at) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) throwErrno();
  if (info.st_uid != 0) throw HelperError::insecure(at + " is not owned by root");
  if ((info.st_mode & 022) != 0) throw HelperError::insecure(at + " is writable by non-root users");
}

}  // namespace quillmere
