// networksetup over a small service database; the first enabled service's
// resolvers are what the sandbox's resolv.conf names, as on macOS the
// primary service's DNS is the system's. Its writes go through the
// dispatcher's model of configd's preferences lock (main.cc): one that
// finds the lock held waits, one that finds the database changed since it
// read it is refused as stale.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "standins/state_files.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

std::vector<NetworkService> loadServices() {
  std::string text;
  if (!readFile(kNetworkServicesPath, text)) return {};
  return decodeNetworkServices(text);
}

std::string resolvConf(const std::vector<NetworkService>& services) {
  auto primary = std::find_if(services.begin(), services.end(),
                              [](const NetworkService& service) { return service.enabled; });
  if (primary == services.end()) return "# No network service is enabled.\n";
  if (primary->dns.empty()) return "# No DNS servers are set on " + primary->name + ".\n";
  std::string text;
  for (const auto& server : primary->dns) text += "nameserver " + server + "\n";
  return text;
}

// In place: the sandbox binds resolv.conf as a single file, which a rename
// could not replace.
void writeInPlace(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  bool complete =
      write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  if (!complete) throw std::runtime_error(path + ": short write");
}

// An IPv4 or IPv6 address; an IPv6 one may name its interface, as a
// link-local resolver must ("fe80::1%en0").
bool isResolver(const std::string& text) {
  const size_t zone = text.find('%');
  if (zone == std::string::npos) return isIPv4(text) || isIPv6(text);
  return zone + 1 < text.size() && isInterfaceName(text.substr(zone + 1)) &&
         isIPv6(text.substr(0, zone));
}

}  // namespace

// The helper's forms, and those with which the system or another program
// changes the services behind its back (a service added, as for a USB
// adapter or a phone's tethering, or enabled or disabled).
bool networksetupAccepts(const Args& args) {
  if (args == Args{"-listallnetworkservices"}) return true;
  if (args.size() == 2 && args[0] == "-getdnsservers") return !args[1].empty();
  if (args.size() == 3 && args[0] == "-createnetworkservice") {
    return !args[1].empty() && !args[2].empty();
  }
  if (args.size() == 3 && args[0] == "-setnetworkserviceenabled") {
    return !args[1].empty() && (args[2] == "on" || args[2] == "off");
  }
  return args.size() >= 3 && args[0] == "-setdnsservers" && !args[1].empty() &&
         (args.size() == 3 || std::find(args.begin() + 2, args.end(), "empty") == args.end());
}

bool networksetupWrites(const Args& args) {
  return args[0] == "-setdnsservers" || args[0] == "-createnetworkservice" ||
         args[0] == "-setnetworkserviceenabled";
}

namespace {

// Commits the database, and resolv.conf from it, as configd applies a
// committed change.
void commit(const std::vector<NetworkService>& services) {
  writeFileAtomically(kNetworkServicesPath, encodeNetworkServices(services));
  writeInPlace(kResolvConfPath, resolvConf(services));
}

}  // namespace

bool networksetupOnlyReads(const Args& args) { return !networksetupWrites(args); }

Reply networksetupEffect(const Args& args) {
  auto services = loadServices();
  if (args[0] == "-listallnetworkservices") {
    std::string output = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& service : services) {
      output += (service.enabled ? "" : "*") + service.name + "\n";
    }
    return {output, 0};
  }
  const std::string& name = args[1];
  auto service = std::find_if(services.begin(), services.end(),
                              [&](const NetworkService& entry) { return entry.name == name; });
  if (args[0] == "-createnetworkservice") {
    // A new service comes last in the order, enabled and without servers
    // set by hand. The hardware port is not modelled: any name is taken.
    if (service != services.end()) return {name + " is already a network service.\n", 4};
    services.push_back({name, true, {}});
    commit(services);
    return {};
  }
  if (service == services.end()) return {name + " is not a recognized network service.\n", 4};
  if (args[0] == "-setnetworkserviceenabled") {
    service->enabled = args[2] == "on";
    commit(services);
    return {};
  }
  if (args[0] == "-getdnsservers") {
    if (service->dns.empty()) return {"There aren't any DNS Servers set on " + name + ".\n", 0};
    std::string output;
    for (const auto& server : service->dns) output += server + "\n";
    return {output, 0};
  }
  std::vector<std::string> servers;
  if (args[2] != "empty") {
    for (auto it = args.begin() + 2; it != args.end(); ++it) {
      if (!isResolver(*it)) return {*it + " is not a valid IP address.\n", 4};
      servers.push_back(*it);
    }
  }
  service->dns = servers;
  commit(services);
  return {};
}

}  // namespace quillmere::standin
