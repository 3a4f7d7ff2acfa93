// DNS backup, override and restore against the networksetup stand-in:
// exact call sequences, the backup file and the failure paths in recording
// mode; the writes, one at a time and each read back, against its service
// database and its model of configd's preferences lock in effect mode.
#include "netconfig/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/settings.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/standins.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tests/support/watching.h"

namespace quillmere {
namespace {

const Settings settings = deploymentSettings();

using namespace quillmere::testing;
using nlohmann::json;

const std::string kTool = "/usr/sbin/networksetup";
const std::string kHeader = "An asterisk (*) denotes that a network service is disabled.\n";
const std::vector<std::string> kResolvers = {"194.242.2.2", "194.242.2.3"};

json rule(const std::vector<std::string>& argv, const std::string& output, int status = 0) {
  return standinRule(kTool, argv, output, status);
}

std::vector<std::string> setCall(const std::string& service, std::vector<std::string> servers) {
  servers.insert(servers.begin(), {kTool, "-setdnsservers", service});
  return servers;
}

std::vector<std::string> getCall(const std::string& service) {
  return {kTool, "-getdnsservers", service};
}

const std::vector<std::string> kListCall = {kTool, "-listallnetworkservices"};

Calls sorted(Calls calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

// The queries of all services run side by side, then the changes of all
// services: the calls of each phase come in any order, the phases in turn.
void expectPhases(const Calls& calls, const std::vector<Calls>& phases) {
  size_t next = 0;
  for (size_t phase = 0; phase < phases.size(); ++phase) {
    size_t end = std::min(calls.size(), next + phases[phase].size());
    Calls got(calls.begin() + static_cast<long>(next), calls.begin() + static_cast<long>(end));
    EXPECT_EQ(sorted(got), sorted(phases[phase])) << "phase " << phase;
    next = end;
  }
  EXPECT_EQ(next, calls.size()) << "calls after the last phase";
}

size_t countOf(const Calls& calls, const std::string& option) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                           [&](const auto& call) { return call.at(1) == option; }));
}

// The machine of the recording rules below as networksetup's database, with
// the disabled service holding servers of its own.
const std::vector<NetworkService> kMachine = {
    {"Wi-Fi", true, {"1.1.1.1", "9.9.9.9"}},
    {"Bluetooth PAN", false, {"8.8.8.8"}},
    {"USB/LAN", true, {}},
    {"Ethernet", true, {"2001:db8::53", "fe80::1%en0"}},
};

// `services` with `servers` on every enabled one.
std::vector<NetworkService> withServers(std::vector<NetworkService> services,
                                        const std::vector<std::string>& servers) {
  for (NetworkService& service : services) {
    if (service.enabled) service.dns = servers;
  }
  return services;
}

// The writes of a bring-up after the queries: each service set, then read
// back, one after another.
std::vector<Calls> writePhases(const std::vector<std::string>& servers) {
  std::vector<Calls> phases;
  for (const char* service : {"Wi-Fi", "USB/LAN", "Ethernet"}) {
    phases.push_back({setCall(service, servers)});
    phases.push_back({getCall(service)});
  }
  return phases;
}

class Dns : public FreshStateDirectory {
 protected:
  // The stand-in acting on `services` as networksetup would, unless one of
  // `rules` decides a call.
  void onMachine(const std::vector<NetworkService>& services = kMachine,
                 const json& rules = json::array()) {
    seedNetworkServices(services);
    setStandinRules({{"mode", "effect"}, {"rules", rules}});
    clearStandinCalls();
  }

  // Wi-Fi has two servers set by hand, "USB/LAN" none, Ethernet IPv6 ones,
  // and the disabled Bluetooth service must never be touched.
  json machine() {
    return json::array({
        rule({"-listallnetworkservices"},
             kHeader + "Wi-Fi\n*Bluetooth PAN\n  USB/LAN \n\nEthernet\n"),
        rule({"-getdnsservers", "Wi-Fi"}, "1.1.1.1\n9.9.9.9\n"),
        rule({"-getdnsservers", "USB/LAN"}, "There aren't any DNS Servers set on USB/LAN.\n"),
        rule({"-getdnsservers", "Ethernet"}, "2001:db8::53\nfe80::1%en0\n"),
    });
  }
};

TEST_F(Dns, NetworkServicesSkipsTheHeaderBlankLinesAndDisabledServices) {
  struct Case {
    std::string listing;
    std::vector<std::string> services;
  };
  const Case cases[] = {
      {"", {}},
      {kHeader, {}},
      {"Wi-Fi\n", {}},
      {kHeader + "Wi-Fi\n\t*Disabled\n \t\nThunderbolt Bridge \n", {"Wi-Fi", "Thunderbolt Bridge"}},
  };
  for (const Case& c : cases) {
    record(json::array({rule({"-listallnetworkservices"}, c.listing)}));
    EXPECT_EQ(networkServices(), c.services) << c.listing;
  }
}

TEST_F(Dns, SaveRecordsEveryServiceThenOverridesEachInTurn) {
  onMachine();
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  std::vector<Calls> phases = {{kListCall},
                               {getCall("Wi-Fi"), getCall("USB/LAN"), getCall("Ethernet")}};
  for (const Calls& phase : writePhases(kResolvers)) phases.push_back(phase);
  expectPhases(standinCalls(), phases);
  EXPECT_EQ(networkServicesState(), withServers(kMachine, kResolvers));

  std::string text = readAll(settings.dnsStateFile);
  json backup = json::parse(text);
  EXPECT_EQ(backup, json({{"Wi-Fi", {"1.1.1.1", "9.9.9.9"}},
                          {"USB/LAN", json::array()},
                          {"Ethernet", {"2001:db8::53", "fe80::1%en0"}}}));
  EXPECT_EQ(text, backup.dump()) << "the backup is compact";
  struct stat info;
  ASSERT_EQ(stat(settings.dnsStateFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(Dns, SaveWithNoServicesWritesAnEmptyObjectAndItsRestoreChangesNothing) {
  record(json::array({rule({"-listallnetworkservices"}, kHeader)}));
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  EXPECT_EQ(standinCalls(), Calls{kListCall});
  EXPECT_EQ(readAll(settings.dnsStateFile), "{}");

  clearStandinCalls();
  restoreDNS(settings.dnsStateFile);
  EXPECT_TRUE(standinCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(settings.dnsStateFile));
}

TEST_F(Dns, SaveChangesNothingWhenTheBackupCannotBeWritten) {
  record(machine());
  std::string unwritable = settings.stateDir + "/no-such-directory/dns-backup.json";
  try {
    saveAndSetDNS(kResolvers, unwritable);
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Could not save the current DNS settings.");
  }
  expectPhases(standinCalls(),
               {{kListCall}, {getCall("Wi-Fi"), getCall("USB/LAN"), getCall("Ethernet")}});
}

TEST_F(Dns, SaveFailsWithTheListingErrorAndWritesNothing) {
  record(json::array({rule({"-listallnetworkservices"}, "  ** Error: no access\n", 1)}));
  try {
    saveAndSetDNS(kResolvers, settings.dnsStateFile);
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "networksetup failed: ** Error: no access");
  }
  EXPECT_EQ(standinCalls(), Calls{kListCall});
  EXPECT_FALSE(std::filesystem::exists(settings.dnsStateFile));
}

// A query that fails is not "no servers": recorded so, its restore would
// erase the user's own. The bring-up stops before any DNS change, and an
// earlier record stays as it was.
TEST_F(Dns, SaveRefusesAServiceWhoseServersCannotBeRead) {
  struct Case {
    std::string output;
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {"Ethernet is not a recognized network service.\n", 4,
       "Ethernet is not a recognized network service."},
      {"** Error: The parameters were not valid.\n", 0, "** Error: The parameters were not valid."},
      {"1.1.1.1\nError: unable to read the configuration\n", 0,
       "1.1.1.1\nError: unable to read the configuration"},
      {"1.1.1.1\n", 1, "1.1.1.1"},
      {"192.168.1.300\n", 0, "192.168.1.300"},
      {"fe80::1%\n", 0, "fe80::1%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string earlier = R"({"Wi-Fi":["192.168.1.1"]})";
    writeAll(settings.dnsStateFile, earlier);
    json rules = machine();
    rules.insert(rules.begin(), rule({"-getdnsservers", "Ethernet"}, c.output, c.status));
    record(rules);
    try {
      saveAndSetDNS(kResolvers, settings.dnsStateFile);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()),
                "Could not read the DNS servers of Ethernet: " + c.shown);
    }
    expectPhases(standinCalls(), {{kListCall}, {getCall("USB/LAN"), getCall("Ethernet")}});
    EXPECT_EQ(readAll(settings.dnsStateFile), earlier);
  }
}

TEST_F(Dns, ServersAreAddressesOrTheToolsNoneLine) {
  struct Case {
    std::string output;
    std::optional<std::vector<std::string>> servers;
  };
  const Case cases[] = {
      {"There aren't any DNS Servers set on Wi-Fi.\n", std::vector<std::string>{}},
      {"", std::vector<std::string>{}},
      {" 1.1.1.1 \n\n2001:db8::1\nfe80::1%en0\n",
       std::vector<std::string>{"1.1.1.1", "2001:db8::1", "fe80::1%en0"}},
      {"Wi-Fi is not a recognized network service.\n", std::nullopt},
      {"There aren't any DNS Servers set\n", std::nullopt},
      {"1.1.1\n", std::nullopt},
      {"fe80::1%en 0\n", std::nullopt},
      {"1.1.1.1 # primary\n", std::nullopt},
      {std::string("2001:db8::5\0\0003\n", 15), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDnsServers(c.output), c.servers) << c.output;
}

TEST_F(Dns, RestoreKeepsWhatItCouldNotPutBackUntilALaterRestoreDoes) {
  // Written with escaped slashes, as other JSON writers do.
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["1.1.1.1","9.9.9.9"],"USB\/LAN":[]})");
  // A refusal of one service, tried twice, must not stop the other, and its
  // entry stays.
  onMachine(withServers(kMachine, kResolvers),
            json::array({rule({"-setdnsservers", "USB/LAN", "empty"}, "refused\n", 1)}));
  restoreDNS(settings.dnsStateFile);
  const Calls twice = {setCall("USB/LAN", {"empty"}), getCall("USB/LAN"),
                       setCall("USB/LAN", {"empty"}), getCall("USB/LAN")};
  Calls expected = twice;
  expected.push_back(setCall("Wi-Fi", {"1.1.1.1", "9.9.9.9"}));
  expected.push_back(getCall("Wi-Fi"));
  EXPECT_EQ(standinCalls(), expected);
  EXPECT_EQ(readAll(settings.dnsStateFile), R"({"USB/LAN":[]})");
  EXPECT_EQ(systemLogMessages().back(),
            "[Quillmere] Could not set the DNS servers of USB/LAN: refused");
  struct stat info;
  ASSERT_EQ(stat(settings.dnsStateFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The next teardown retries that entry alone, and the record then goes.
  onMachine(networkServicesState());
  restoreDNS(settings.dnsStateFile);
  EXPECT_EQ(standinCalls(), Calls(twice.begin(), twice.begin() + 2));
  EXPECT_FALSE(std::filesystem::exists(settings.dnsStateFile));
  EXPECT_EQ(networkServicesState()[2].dns, std::vector<std::string>{});
}

// A bring-up that finds such a record keeps the servers it holds for the
// services still listed (they are the user's own, not the tunnel's), drops
// those of services that are gone, and queries only the rest.
TEST_F(Dns, SaveKeepsTheUsersServersThatARestoreCouldNotPutBack) {
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"],"Gone":["8.8.8.8"]})");
  onMachine();
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  std::vector<Calls> phases = {{kListCall}, {getCall("USB/LAN"), getCall("Ethernet")}};
  for (const Calls& phase : writePhases(kResolvers)) phases.push_back(phase);
  expectPhases(standinCalls(), phases);
  EXPECT_EQ(
      json::parse(readAll(settings.dnsStateFile)),
      json::parse(
          R"({"Wi-Fi":["192.168.1.1"],"USB/LAN":[],"Ethernet":["2001:db8::53","fe80::1%en0"]})"));
}

TEST_F(Dns, SaveThenRestorePutsBackWhatWasThere) {
  onMachine();
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  clearStandinCalls();
  restoreDNS(settings.dnsStateFile);
  // The record's order, one service after another.
  EXPECT_EQ(standinCalls(),
            (Calls{setCall("Ethernet", {"2001:db8::53", "fe80::1%en0"}), getCall("Ethernet"),
                   setCall("USB/LAN", {"empty"}), getCall("USB/LAN"),
                   setCall("Wi-Fi", {"1.1.1.1", "9.9.9.9"}), getCall("Wi-Fi")}));
  EXPECT_EQ(networkServicesState(), kMachine);
  EXPECT_FALSE(std::filesystem::exists(settings.dnsStateFile));
}

TEST_F(Dns, RestoreWithoutABackupChangesNothing) {
  record(machine());
  restoreDNS(settings.dnsStateFile);
  EXPECT_TRUE(standinCalls().empty());
}

TEST_F(Dns, RestoreOfAnUntrustworthyBackupClearsEveryEnabledServiceAndKeepsTheFile) {
  const char* const backups[] = {
      R"(["1.1.1.1"])", R"({"Wi-Fi":"1.1.1.1"})", R"({"Wi-Fi":[1]})", "not json", "",
  };
  for (const char* backup : backups) {
    writeAll(settings.dnsStateFile, backup);
    onMachine(withServers(kMachine, kResolvers));
    restoreDNS(settings.dnsStateFile);
    SCOPED_TRACE(backup);
    std::vector<Calls> phases = {{kListCall}};
    for (const Calls& phase : writePhases({"empty"})) phases.push_back(phase);
    expectPhases(standinCalls(), phases);
    EXPECT_EQ(networkServicesState(), withServers(kMachine, {}));
    EXPECT_EQ(readAll(settings.dnsStateFile), backup);
  }
}

// Holds one query and looks at what happened meanwhile: the other
// services' queries ran while the held one waited, and no change began.
TEST_F(Dns, QueriesRunSideBySideBeforeAnyChange) {
  const std::string holdFile = "/tmp/dns-test-hold";
  json rules = machine();
  rules[1]["hold"] = holdFile;  // Wi-Fi's query
  record(rules);
  writeAll(holdFile, "");
  auto saving =
      std::async(std::launch::async, [] { saveAndSetDNS(kResolvers, settings.dnsStateFile); });
  ASSERT_EQ(waitForHeldCalls(1).size(), 1u);
  EXPECT_TRUE(eventually([&] { return countOf(standinCalls(), "-getdnsservers") == 3; }))
      << "the other services' queries did not go on while one waited";
  EXPECT_EQ(countOf(standinCalls(), "-setdnsservers"), 0u);
  std::filesystem::remove(holdFile + ".held");
  saving.get();
}

// configd's lock refuses a write when another one committed between the
// write's read and its lock. The stand-in holds the helper's first write
// there: none of its other writes may begin meanwhile (side by side they
// refused each other), and the backup is whole on disk. With `intruder`,
// another program writes meanwhile, so the held write is refused as stale
// and must be made again. Either way every service ends on the tunnel's
// servers, and the disabled one keeps its own.
TEST_F(Dns, WritesRunOneAtATimeAndAStaleOneIsMadeAgain) {
  const std::string holdFile = "/tmp/dns-test-hold";
  for (const bool intruder : {false, true}) {
    SCOPED_TRACE(intruder ? "another program writes meanwhile" : "the helper alone");
    std::filesystem::remove(standin::kHeldLogPath);
    std::filesystem::remove(settings.dnsStateFile);
    json held = {{"tool", kTool},
                 {"argv", setCall("Wi-Fi", kResolvers)},
                 {"effect", true},
                 {"hold", holdFile},
                 {"at", "lock"}};
    held["argv"].erase(0);
    onMachine(kMachine, json::array({held}));
    writeAll(holdFile, "");
    auto saving =
        std::async(std::launch::async, [] { saveAndSetDNS(kResolvers, settings.dnsStateFile); });
    ASSERT_EQ(waitForHeldCalls(1).size(), 1u);
    EXPECT_EQ(json::parse(readAll(settings.dnsStateFile)),
              json({{"Wi-Fi", {"1.1.1.1", "9.9.9.9"}},
                    {"USB/LAN", json::array()},
                    {"Ethernet", {"2001:db8::53", "fe80::1%en0"}}}));
    if (intruder) {
      ProcessRun other =
          runProcess({.argv = {kTool, "-setdnsservers", "Bluetooth PAN", "8.8.4.4"}});
      EXPECT_EQ(other.status, 0) << other.output;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countOf(standinCalls(), "-setdnsservers"), intruder ? 2u : 1u)
        << "another write began while one waited for the lock";
    std::filesystem::remove(holdFile + ".held");
    saving.get();

    std::vector<NetworkService> expected = withServers(kMachine, kResolvers);
    if (intruder) expected[1].dns = {"8.8.4.4"};
    EXPECT_EQ(networkServicesState(), expected);
    EXPECT_EQ(countOf(standinCalls(), "-setdnsservers"), intruder ? 5u : 3u);
  }
}

// A write that says nothing and changes nothing, or that the tool refuses,
// is made once more and then logged with the tool's words; the other
// services are set all the same, and the one that refused keeps its own
// servers (its backup entry holds them for the restore).
TEST_F(Dns, AWriteThatDoesNotReadBackIsMadeOnceMoreThenLogged) {
  struct Case {
    std::string output;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {"", 0, "it reads back \"2001:db8::53 fe80::1%en0\""},
      {"** Error: The parameters were not valid.\n", 4, "** Error: The parameters were not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    std::filesystem::remove(settings.dnsStateFile);
    json refusal =
        rule({"-setdnsservers", "Ethernet", kResolvers[0], kResolvers[1]}, c.output, c.status);
    onMachine(kMachine, json::array({refusal}));
    clearSystemLog();
    saveAndSetDNS(kResolvers, settings.dnsStateFile);
    EXPECT_EQ(countOf(standinCalls(), "-setdnsservers"), 4u);
    std::vector<NetworkService> expected = withServers(kMachine, kResolvers);
    expected[3] = kMachine[3];
    EXPECT_EQ(networkServicesState(), expected);
    EXPECT_EQ(systemLogMessages(),
              std::vector<std::string>{"[Quillmere] Could not set the DNS servers of Ethernet: " +
                                       c.logged});
  }
}

}  // namespace
}  // namespace quillmere
