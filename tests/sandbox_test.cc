// The sandbox itself: what every sandboxed test relies on about its world.
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/control_client.h"
#include "tests/support/helper_process.h"
#include "tests/support/process.h"
#include "tests/support/system_log.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Tests statfs first, because fs::is_empty throws on a path that does not exist; a missing path
// gives false instead.
bool isPrivateEmptyTmpfs(const char* path) {
  struct statfs info {};
  return statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC && fs::is_empty(path);
}

// A private tmpfs whose only entries are the mount points of the source and
// build trees, which a checkout under /tmp puts there.
bool holdsOnlyTheTrees(const char* path) {
  struct statfs info {};
  if (statfs(path, &info) != 0 || info.f_type != TMPFS_MAGIC) return false;
  const char* build = std::getenv("QUILLMERE_BUILD_DIR");
  for (const auto& entry : fs::directory_iterator(path)) {
    // The slash added to both sides makes the prefix match end at a whole path component: with the
    // source tree at /tmp/work/src, the entry /tmp/work becomes /tmp/work/ and passes, while
    // /tmp/wo becomes /tmp/wo/ and fails. An empty directory never enters the loop and passes.
    std::string name = entry.path().string() + "/";
    bool onTheWay = std::string(QUILLMERE_SOURCE_DIR "/").starts_with(name) ||
                    (build != nullptr && (std::string(build) + "/").starts_with(name));
    if (!onTheWay) return false;
  }
  return true;
}

// Reads to end of file rather than by size, which suits /proc files that report a size of zero. A
// file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int runTool(std::vector<std::string> argv) { return testing::runProcess({.argv = argv}).status; }

TEST(Sandbox, VarRunIsPrivateEmptyAndWritable) {
  ASSERT_TRUE(isPrivateEmptyTmpfs("/var/run"));
  EXPECT_EQ(fs::canonical("/run"), fs::canonical("/var/run"));
  std::ofstream("/var/run/probe") << "x";
  EXPECT_TRUE(fs::exists("/run/probe"));
  fs::remove("/var/run/probe");
}

TEST(Sandbox, LibraryIsPrivateEmptyAndWritable) {
  ASSERT_TRUE(isPrivateEmptyTmpfs("/Library"));
  // Returns true only when it creates the directory, so this also shows that the path was not
  // there before.
  EXPECT_TRUE(fs::create_directories("/Library/Application Support/Quillmere"));
  fs::remove_all("/Library/Application Support");
  EXPECT_TRUE(holdsOnlyTheTrees("/tmp"));
}

TEST(Sandbox, BundleIsReadOnlyAtApplications) {
  struct statvfs info {};
  ASSERT_EQ(statvfs("/Applications/Quillmere.app", &info), 0);
  EXPECT_TRUE(info.f_flag & ST_RDONLY);
  EXPECT_TRUE(fs::is_directory("/Applications/Quillmere.app/Contents/MacOS"));
  EXPECT_EQ(access(kHelperPath, X_OK), 0);
}

TEST(Sandbox, NetworkHasOnlyLoopback) {
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> found;
  for (struct if_nameindex* name = names; name->if_index != 0; ++name)
    found.emplace_back(name->if_name);
  if_freenameindex(names);
  EXPECT_EQ(found, std::vector<std::string>{"lo"});
}

// Process 1 is bwrap only when /proc shows the sandbox's own process namespace; the kernel ends
// comm with a newline.
TEST(Sandbox, ProcessesSeeOnlyTheSandbox) { EXPECT_EQ(readFile("/proc/1/comm"), "bwrap\n"); }

TEST(Sandbox, AdminGroupIs80) {
  group* admin = getgrnam("admin");
  ASSERT_NE(admin, nullptr);
  // asAdministrator passes this group by number, as 80 in its --groups list, so the number matters
  // as well as the name.
  EXPECT_EQ(admin->gr_gid, 80u);
}

TEST(Sandbox, MacSystemRulesetIsInEtc) {
  EXPECT_NE(
      readFile("/etc/pf.conf").find("load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\""),
      std::string::npos);
  EXPECT_TRUE(fs::is_regular_file("/etc/pf.anchors/com.apple"));
}

TEST(Sandbox, SyslogLinesReachTheTest) {
  clearSystemLog();
  openlog("sandbox_test", LOG_PID, LOG_DAEMON);
  // Both texts contain a colon, so the comparison below fails if a message is cut at any colon but
  // the one after the ident.
  syslog(LOG_NOTICE, "%s", "[Quillmere] Stopping: tearing down tunnel first.");
  syslog(LOG_ERR, "%s", "second: line");
  closelog();
  EXPECT_EQ(systemLogMessages(),
            (std::vector<std::string>{"[Quillmere] Stopping: tearing down tunnel first.",
                                      "second: line"}));
  clearSystemLog();
  EXPECT_TRUE(systemLogLines().empty());
}

TEST(Sandbox, SyslogMessageIsTheTextAfterTheIdent) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The number in angle brackets is facility times 8 plus severity: 29 is daemon (3) with notice
  // (5), 13 is user (1) with notice. The cases cover colons inside the time and the message, a
  // padded day, an empty ident, and a line in another form, which comes back unchanged.
  for (const Case& c : std::vector<Case>{
           {"<29>Dec 16 17:18:37 helper[7]: [Quillmere] x: y", "[Quillmere] x: y"},
           {"<13>Dec  6 07:08:09 tst: hello world", "hello world"},
           {"<13>Dec  6 07:08:09 : empty ident", "empty ident"},
           {"not a syslog line", "not a syslog line"},
       }) {
    EXPECT_EQ(syslogMessage(c.line), c.message) << c.line;
  }
}

TEST(Sandbox, ToolSlotsHoldTheStandinAndRealToolsStayReachable) {
  // One file reached through several paths has one inode number, so each slot is compared with
  // ifconfig's, and pgrep must differ from it.
  struct stat standin {};
  ASSERT_EQ(stat("/sbin/ifconfig", &standin), 0);
  for (const char* slot :
       {"/sbin/route", "/usr/sbin/networksetup", "/sbin/pfctl", "/bin/launchctl"}) {
    struct stat info {};
    ASSERT_EQ(stat(slot, &info), 0) << slot;
    EXPECT_EQ(info.st_ino, standin.st_ino) << slot;
    EXPECT_EQ(access(slot, X_OK), 0) << slot;
  }
  // The tests find processes with the host's pgrep; the helper runs no
  // process-matching tool at all.
  struct stat pgrep {};
  ASSERT_EQ(stat("/usr/bin/pgrep", &pgrep), 0);
  EXPECT_NE(pgrep.st_ino, standin.st_ino);
  for (const char* tool : {"/usr/sbin/ip", "/usr/bin/ip", "/usr/sbin/nft", "/usr/bin/pgrep"}) {
    EXPECT_EQ(access(tool, X_OK), 0) << tool;
  }
}

TEST(Sandbox, StandinsStartInRecordingModeWithNoCalls) {
  // parse throws on empty text, so a missing rules file fails here even though readFile reports no
  // error.
  nlohmann::json rules = nlohmann::json::parse(readFile("/var/db/quillmere-standins/rules.json"));
  EXPECT_EQ(rules, (nlohmann::json{{"mode", "recording"}, {"rules", nlohmann::json::array()}}));
  EXPECT_EQ(readFile("/var/db/quillmere-standins/calls.log"), "");
}

TEST(Sandbox, NetworkAdministrationWorks) {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tun, 0);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "smoke0", IFNAMSIZ - 1);
  EXPECT_EQ(ioctl(tun, TUNSETIFF, &request), 0);
  EXPECT_NE(if_nametoindex("smoke0"), 0u);
  // The interface was not made persistent, so closing its descriptor removes it; the name lookup
  // has to come first.
  close(tun);
  EXPECT_EQ(runTool({"/usr/sbin/nft", "add", "table", "inet", "smoke"}), 0);
  EXPECT_EQ(runTool({"/usr/sbin/nft", "delete", "table", "inet", "smoke"}), 0);
}

// A server with the helper's manners: one read of at most 4096 bytes, one
// reply, close.
class OneReadServer {
 public:
  // Binds without listening, so a test can look at the socket in both states; clients can connect
  // only after listen().
  explicit OneReadServer(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    // bind fails if the path exists, so a socket file left by an earlier run is removed first.
    unlink(path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  ~OneReadServer() {
    close(fd_);
    unlink(path_.c_str());
  }
  void listen() { ::listen(fd_, 4); }

  // Serves one connection on a thread; the bytes of its one read land in `seen`.
  std::thread serveOne(std::string& seen) {
    // The thread keeps references to this server and to seen, so the caller must join it before
    // either goes away, and before reading seen.
    return std::thread([this, &seen] {
      int client = accept(fd_, nullptr, nullptr);
      std::string buffer(4096, '\0');
      ssize_t n = read(client, buffer.data(), buffer.size());
      // End of stream or a failed read stores an empty string and gets no reply.
      seen.assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) send(client, "{\"ok\":false}", 12, MSG_NOSIGNAL);
      close(client);
    });
  }

 private:
  std::string path_;
  int fd_;
};

TEST(ControlClient, ListeningIsSeenWithoutConnecting) {
  OneReadServer server("/tmp/probe.sock");
  EXPECT_FALSE(socketListening("/tmp/probe.sock"));
  server.listen();
  EXPECT_TRUE(socketListening("/tmp/probe.sock"));
}

TEST(ControlClient, TwoWritesReachTheServerAsTwoReads) {
  OneReadServer server("/tmp/probe.sock");
  server.listen();
  std::string seen;
  std::thread serving = server.serveOne(seen);
  EXPECT_EQ(controlRequestInTwoWrites("{\"action\":", "\"status\"}", "/tmp/probe.sock"),
            "{\"ok\":false}");
  serving.join();
  EXPECT_EQ(seen, "{\"action\":");
}

TEST(ControlClient, ReplyIsWholeWhenTheServerLeavesPartOfALongRequestUnread) {
  OneReadServer server("/tmp/probe.sock");
  server.listen();
  std::string seen;
  std::thread serving = server.serveOne(seen);
  // Of the 5000 bytes the server reads 4096, so 904 are unread when it closes, which the client
  // sees as a reset after the reply.
  EXPECT_EQ(controlRequest(std::string(5000, ' '), "/tmp/probe.sock"), "{\"ok\":false}");
  serving.join();
  EXPECT_EQ(seen.size(), 4096u);
}

TEST(ControlClient, ClientsThatLeaveEarly) {
  OneReadServer server("/tmp/probe.sock");
  server.listen();
  // A starting value other than empty shows that the server thread really stored the empty read.
  std::string seen = "unset";
  std::thread serving = server.serveOne(seen);
  controlConnectAndClose("/tmp/probe.sock");
  serving.join();
  EXPECT_EQ(seen, "");
  // Assigning to a thread that is still joinable ends the program, so the join above must come
  // first.
  serving = server.serveOne(seen);
  controlSendAndClose("{\"action\":\"down\"}", true, "/tmp/probe.sock");
  serving.join();
  EXPECT_EQ(seen, "{\"action\":\"down\"}");
}

}  // namespace
}  // namespace quillmere
