#include "tests/support/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmere {
namespace {

// The log catcher writes datagrams in the order they arrive, so once a marker
// sent now is in the file, so is every line sent before it.
constexpr char kSyncPrefix[] = "#quillmere-log-sync ";

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string logFile() {
  return environmentOr("QUILLMERE_SYSLOG_FILE", "/var/db/quillmere-log/syslog.log");
}

std::string logSocket() { return environmentOr("QUILLMERE_SYSLOG_SOCKET", "/dev/log"); }

std::vector<std::string> readLines() {
  std::ifstream in(logFile());
  if (!in) throw std::runtime_error("system log file cannot be read: " + logFile());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void sendMarker(const std::string& marker) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = logSocket();
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("log socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  ssize_t sent = sendto(fd, marker.data(), marker.size(), 0,
                        reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int error = errno;
  close(fd);
  if (sent < 0) throw std::runtime_error("system log socket " + path + ": " + std::strerror(error));
}

// Waits until every line sent so far is in the file; the bound only keeps a
// broken log catcher from hanging the test.
std::vector<std::string> syncedLines() {
  static unsigned counter = 0;
  std::ostringstream marker;
  marker << kSyncPrefix << getpid() << '-' << ++counter << '-'
         << std::chrono::steady_clock::now().time_since_epoch().count();
  sendMarker(marker.str());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<std::string> lines = readLines();
    std::vector<std::string> kept;
    bool found = false;
    for (const std::string& line : lines) {
      if (line.rfind(kSyncPrefix, 0) == 0) {
        found = found || line == marker.str();
      } else {
        kept.push_back(line);
      }
    }
    if (found) return kept;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the log catcher did not record a line sent to " + logSocket());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string syslogMessage(const std::string& line) {
  size_t start = 0;
  if (!line.empty() && line[0] == '<') {
    size_t close = line.find('>');
    if (close != std::string::npos) start = close + 1;
  }
  // "Mmm dd hh:mm:ss " (strftime "%h %e %T"), then "ident: " or "ident[pid]: ".
  constexpr size_t kTimestamp = 16;
  if (line.size() < start + kTimestamp || line[start + 3] != ' ' || line[start + 9] != ':' ||
      line[start + 15] != ' ') {
    return line.substr(start);
  }
  size_t colon = line.find(": ", start + kTimestamp);
  if (colon == std::string::npos) return line.substr(start + kTimestamp);
  return line.substr(colon + 2);
}

std::vector<std::string> systemLogLines() { return syncedLines(); }

std::vector<std::string> systemLogMessages() {
  std::vector<std::string> messages;
  for (const std::string& line : syncedLines()) messages.push_back(syslogMessage(line));
  return messages;
}

void clearSystemLog() {
  syncedLines();
  std::ofstream out(logFile(), std::ios::trunc);
  if (!out) throw std::runtime_error("system log file cannot be cleared: " + logFile());
}

}  // namespace quillmere
