#include "netconfig/dns.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/tool_paths.h"
#include "platform/system_log.h"

namespace quillmere {

namespace {

using Backup = DnsBackup;

bool exitedCleanly(const ToolRun& run) {
  return WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
}

std::string shown(const std::string& output) {
  return isValidUtf8(output) ? trimWhitespace(output) : std::string();
}

// A service's servers, or none with what the tool said: recorded as
// "none", a service whose query failed would have the user's own servers
// erased at restore.
ServiceServers readServers(const std::string& service) {
  ToolRun run = runTool(kNetworksetup, {"-getdnsservers", service});
  ServiceServers found{service, std::nullopt, ""};
  if (exitedCleanly(run)) found.servers = parseDnsServers(run.output);
  if (!found.servers) {
    found.failure = "Could not read the DNS servers of " + service + ": " + shown(run.output);
  }
  return found;
}

// A service whose servers cannot be read stops the bring-up before any DNS
// change.
std::vector<std::string> currentServers(const std::string& service) {
  ServiceServers found = readServers(service);
  if (!found.servers) throw ToolFailure(found.failure);
  return *found.servers;
}

// The record, as compact JSON written atomically; false when it cannot be.
bool writeBackup(const std::string& stateFile, const DnsBackup& backup) {
  std::string encoded;
  try {
    encoded = nlohmann::json(backup).dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return writeFileAtomically(stateFile, encoded);
}

// configd's preferences lock refuses a write when another one committed
// between its read and its lock: the helper's own writes never overlap.
std::mutex dnsWrites;

// One set and its read-back: none when the service now has exactly
// `servers`, else what the tool said (the set's output, or what was read
// back when the set said nothing).
std::optional<std::string> setAndReadBack(const std::string& service,
                                          const std::vector<std::string>& servers) {
  std::vector<std::string> arguments{"-setdnsservers", service};
  if (servers.empty()) arguments.push_back("empty");
  arguments.insert(arguments.end(), servers.begin(), servers.end());
  try {
    const ToolRun set = runTool(kNetworksetup, arguments);
    const ToolRun check = runTool(kNetworksetup, {"-getdnsservers", service});
    if (exitedCleanly(check) && parseDnsServers(check.output) == servers) return std::nullopt;
    const std::string said = shown(set.output);
    return said.empty() ? "it reads back \"" + shown(check.output) + "\"" : said;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Sets `servers` on every service, one after another.
void setServersEverywhere(const std::vector<std::string>& services,
                          const std::vector<std::string>& servers) {
  for (const auto& service : services) (void)writeDnsServers(service, servers);
}

}  // namespace

std::vector<std::string> parseNetworkServices(std::string_view output) {
  auto lines = splitNonEmpty(output, '\n');
  std::vector<std::string> services;
  // The first line is the tool's explanation, not a service.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string name = trimBlanks(lines[i]);
    if (name.empty() || name.front() == '*') continue;
    services.push_back(std::move(name));
  }
  return services;
}

namespace {

// One resolver as the tool prints it: an IPv4 or IPv6 address, the latter
// with an optional zone ("fe80::1%en0").
bool isResolverAddress(const std::string& text) {
  // inet_pton reads up to the first NUL: a line with one is not an address.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
  const size_t zone = text.find('%');
  if (zone != std::string::npos) {
    const std::string name = text.substr(zone + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      return false;
    }
  }
  return inet_pton(AF_INET6, text.substr(0, zone).c_str(), bytes) == 1;
}

}  // namespace

std::optional<std::vector<std::string>> parseDnsServers(std::string_view output) {
  std::vector<std::string> servers;
  for (const auto& line : splitNonEmpty(output, '\n')) {
    std::string text = trimBlanks(line);
    if (text.empty()) continue;
    if (text.starts_with("There aren't any DNS Servers set on ")) continue;
    if (!isResolverAddress(text)) return std::nullopt;
    servers.push_back(std::move(text));
  }
  return servers;
}

std::optional<DnsBackup> parseBackup(std::string_view text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  Backup backup;
  for (const auto& [service, value] : document.items()) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> servers;
    for (const auto& server : value) {
      if (!server.is_string()) return std::nullopt;
      servers.push_back(server.get<std::string>());
    }
    backup[service] = std::move(servers);
  }
  return backup;
}

bool writeDnsServers(const std::string& service, const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> lock(dnsWrites);
  std::optional<std::string> failure = setAndReadBack(service, servers);
  // A refusal because another program wrote at the same moment passes
  // with the next try.
  if (failure) failure = setAndReadBack(service, servers);
  if (failure) {
    // One line: the tool's lines joined.
    std::string text = *failure;
    std::replace(text.begin(), text.end(), '\n', ' ');
    platform::systemLog("[Quillmere] Could not set the DNS servers of " + service + ": " + text);
  }
  return !failure;
}

std::vector<std::string> networkServices() {
  return parseNetworkServices(runToolChecked(kNetworksetup, {"-listallnetworkservices"}));
}

void saveAndSetDNS(const std::vector<std::string>& servers, const std::string& stateFile) {
  auto services = networkServices();
  // A backup still here holds what an earlier restore could not put back:
  // those servers are the user's own, while the services' current ones are
  // ours. Entries of services that no longer exist are dropped.
  std::optional<Backup> earlier;
  if (auto text = readFile(stateFile)) earlier = parseBackup(*text);
  // Everything is recorded, and the record is safely on disk, before any
  // service is touched: otherwise a crash or a full disk loses the user's
  // own settings for good.
  // The queries only read, so they run side by side.
  Backup backup = earlier.value_or(Backup{});
  std::vector<std::string> unknown;
  for (const auto& service : services) {
    if (backup.count(service) == 0) unknown.push_back(service);
  }
  const std::vector<std::vector<std::string>> found = runSideBySide(unknown, currentServers);
  for (size_t i = 0; i < unknown.size(); ++i) backup[unknown[i]] = found[i];
  // Services that no longer exist keep no entry.
  std::erase_if(backup, [&services](const auto& entry) {
    return std::find(services.begin(), services.end(), entry.first) == services.end();
  });
  if (!writeBackup(stateFile, backup)) {
    throw HelperError::failed("Could not save the current DNS settings.");
  }
  setServersEverywhere(services, servers);
}

std::vector<ServiceServers> lookAtServices() {
  return runSideBySide(networkServices(), readServers);
}

void recordDnsServers(const std::string& stateFile, const std::string& service,
                      const std::vector<std::string>& servers) {
  // Merged into what is there: every entry recorded so far is a service's
  // own servers, which only a restore may drop.
  std::optional<Backup> backup;
  if (auto text = readFile(stateFile)) backup = parseBackup(*text);
  if (backup) (*backup)[service] = servers;
  if (!backup || !writeBackup(stateFile, *backup)) {
    throw HelperError::failed("Could not record the DNS servers of " + service + ".");
  }
}

void restoreDNS(const std::string& stateFile) {
  // No backup means no override was made: leave the user's settings alone.
  if (!entryExists(stateFile)) return;
  std::optional<Backup> backup;
  if (auto text = readFile(stateFile)) backup = parseBackup(*text);
  if (backup) {
    // A service whose restore fails (its servers do not read back, the
    // tool times out or cannot start) keeps its entry, so a later teardown
    // retries it; the record goes only once every service has its own
    // servers back. One service after another, as every DNS write.
    Backup failed;
    for (const auto& entry : *backup) {
      if (!writeDnsServers(entry.first, entry.second)) failed.insert(entry);
    }
    if (failed.empty()) {
      unlink(stateFile.c_str());
    } else {
      // Not checked: where the smaller record cannot be written the whole
      // earlier one stays, and a later teardown puts the services that are
      // back already back once more.
      (void)writeBackup(stateFile, failed);
    }
    return;
  }
  // A backup is there but cannot be trusted; the override is still in
  // place, so clear it everywhere and keep the file for inspection.
  std::vector<std::string> services;
  try {
    services = networkServices();
  } catch (const std::exception&) {
  }
  setServersEverywhere(services, {});
}

}  // namespace quillmere
