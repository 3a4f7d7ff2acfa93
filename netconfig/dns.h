// System DNS override with a backup that restoreDNS puts back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Each recorded service's resolvers; an empty list means none were set.
using DnsBackup = std::map<std::string, std::vector<std::string>>;

// The names of the enabled network services, in the system's order.
std::vector<std::string> networkServices();

// The services that `networksetup -listallnetworkservices` output names,
// without its header line and the disabled ones marked with "*".
std::vector<std::string> parseNetworkServices(std::string_view output);

// The resolvers that `networksetup -getdnsservers` output names; none when
// a line is neither an address nor the tool's "There aren't any DNS Servers
// set on ..." (an error message is not an empty list).
std::optional<std::vector<std::string>> parseDnsServers(std::string_view output);

// The DNS backup file's record; none unless it is exactly that shape.
std::optional<DnsBackup> parseBackup(std::string_view text);

// Writes `servers` on `service` (none: the tool's "empty") and reads them
// back: the write counts only when `networksetup -getdnsservers` then names
// exactly those servers. configd's preferences lock refuses a write when
// another one committed between its read and its lock, so the helper's DNS
// writes run one at a time, and a failed one is tried once more; then the
// system log gets "[Quillmere] Could not set the DNS servers of <service>:
// <output>". Returns whether the service has the servers. The shutdown's
// stop (ToolRunsStopped) passes on.
bool writeDnsServers(const std::string& service, const std::vector<std::string>& servers);

// One enabled service's resolvers as a look found them: none, with what the
// tool said in `failure`, when they could not be read.
struct ServiceServers {
  std::string service;
  std::optional<std::vector<std::string>> servers;
  std::string failure;  // "Could not read the DNS servers of <service>: <output>"
};

// Every enabled service and its resolvers now, the queries side by side.
// Throws the listing's ToolFailure.
std::vector<ServiceServers> lookAtServices();

// Adds `service` with `servers` to the record in `stateFile`, keeping every
// entry it holds, and writes it atomically as saveAndSetDNS does. Throws
// HelperError "Could not record the DNS servers of <service>." when there is
// no readable record to add to, or it cannot be written.
void recordDnsServers(const std::string& stateFile, const std::string& service,
                      const std::vector<std::string>& servers);

// Records every service's resolvers in `stateFile`, and only once that is
// safely written, sets `servers` on each, one after another
// (writeDnsServers); a service that keeps refusing keeps its own resolvers
// and is logged. Throws, having changed nothing,
// ToolFailure "Could not read the DNS servers of <service>: <output>"
// when a service's query fails, and HelperError when the record cannot be
// written.
void saveAndSetDNS(const std::vector<std::string>& servers, const std::string& stateFile);

// Puts the recorded resolvers back, one service after another
// (writeDnsServers), and removes the record; the entries of services that
// refused stay in it for a later restore. Without a record nothing
// changes; with an unreadable one every service is cleared.
void restoreDNS(const std::string& stateFile);

}  // namespace quillmere
