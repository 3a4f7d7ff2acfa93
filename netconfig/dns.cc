#include "netconfig/dns.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "base/tool_paths.h"

namespace quillmere {

namespace {

using Backup = DnsBackup;

// A service whose servers cannot be read stops the bring-up before any DNS
// change: recorded as "none", its restore would erase the user's own.
std::vector<std::string> currentServers(const std::string& service) {
  ToolRun run = runTool(kNetworksetup, {"-getdnsservers", service});
  const bool succeeded = WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
  std::optional<std::vector<std::string>> servers;
  if (succeeded) servers = parseDnsServers(run.output);
  if (!servers) {
    std::string output = isValidUtf8(run.output) ? trimWhitespace(run.output) : std::string();
    throw ToolFailure("Could not read the DNS servers of " + service + ": " + output);
  }
  return *servers;
}

void setServers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> arguments{"-setdnsservers", service};
  arguments.insert(arguments.end(), servers.begin(), servers.end());
  try {
    runToolChecked(kNetworksetup, arguments);
  } catch (const ToolRunsStopped&) {
    throw;  // the request stops here; the shutdown's teardown takes over
  } catch (...) {
    // Each service is changed on its own; one refusal must not stop the rest.
  }
}

// Puts a recorded list back ("empty" for none); false when the tool fails,
// times out or cannot start.
bool restoreServers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> arguments{"-setdnsservers", service};
  if (servers.empty()) arguments.push_back("empty");
  arguments.insert(arguments.end(), servers.begin(), servers.end());
  try {
    runToolChecked(kNetworksetup, arguments);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Sets `servers` on every service at once: each service is changed on its
// own, so the order of the changes means nothing.
void setServersEverywhere(const std::vector<std::string>& services,
                          const std::vector<std::string>& servers) {
  std::vector<std::function<void()>> sets;
  for (const auto& service : services) {
    sets.emplace_back([&service, &servers] { setServers(service, servers); });
  }
  runSideBySide(sets);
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
  // The queries only read, so they run side by side, each into its own
  // slot; the record takes them in the services' order, as it always did.
  std::vector<std::vector<std::string>> found(services.size());
  std::vector<std::function<void()>> queries;
  for (size_t i = 0; i < services.size(); ++i) {
    if (earlier && earlier->count(services[i]) != 0) continue;
    queries.emplace_back([&services, &found, i] { found[i] = currentServers(services[i]); });
  }
  runSideBySide(queries);
  Backup backup;
  for (size_t i = 0; i < services.size(); ++i) {
    auto kept = earlier ? earlier->find(services[i]) : Backup::iterator();
    backup[services[i]] = earlier && kept != earlier->end() ? kept->second : found[i];
  }
  std::string encoded;
  try {
    encoded = nlohmann::json(backup).dump();
  } catch (const nlohmann::json::exception&) {
    encoded.clear();
  }
  if (encoded.empty() || !writeFileAtomically(stateFile, encoded)) {
    throw HelperError::failed("Could not save the current DNS settings.");
  }
  setServersEverywhere(services, servers);
}

void restoreDNS(const std::string& stateFile) {
  // No backup means no override was made: leave the user's settings alone.
  if (!entryExists(stateFile)) return;
  std::optional<Backup> backup;
  if (auto text = readFile(stateFile)) backup = parseBackup(*text);
  if (backup) {
    // A service whose restore fails (a nonzero status, a time-out, a tool
    // that cannot start) keeps its entry, so a later teardown retries it;
    // the record goes only once every service has its own servers back.
    std::vector<std::function<void()>> restores;
    std::vector<std::pair<const Backup::value_type*, bool>> restored;
    restored.reserve(backup->size());
    for (const auto& entry : *backup) {
      auto& outcome = restored.emplace_back(&entry, false);
      restores.emplace_back([&outcome] {
        outcome.second = restoreServers(outcome.first->first, outcome.first->second);
      });
    }
    runSideBySide(restores);
    Backup failed;
    for (const auto& [entry, succeeded] : restored) {
      if (!succeeded) failed.insert(*entry);
    }
    if (failed.empty()) {
      unlink(stateFile.c_str());
    } else {
      // Not checked: where the smaller record cannot be written the whole
      // earlier one stays, and a later teardown puts the services that are
      // back already back once more.
      (void)writeFileAtomically(stateFile, nlohmann::json(failed).dump());
    }
    return;
  }
  // A backup is there but cannot be trusted; the override is still in
  // place, so clear it everywhere and keep the file for inspection.
  std::vector<std::string> services;
  try {
    services = networkServices();
  } catch (...) {
  }
  setServersEverywhere(services, {"empty"});
}

}  // namespace quillmere
