// DNS backup, override and restore against the recording networksetup
// stand-in: exact call sequences, the backup file, and the failure paths.
#include "netconfig/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "tests/support/recording.h"
#include "tests/support/state_directory.h"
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

class Dns : public FreshStateDirectory {
 protected:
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

TEST_F(Dns, SaveRecordsEveryServiceThenOverridesEach) {
  record(machine());
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  expectPhases(standinCalls(), {{kListCall},
                                {getCall("Wi-Fi"), getCall("USB/LAN"), getCall("Ethernet")},
                                {setCall("Wi-Fi", kResolvers), setCall("USB/LAN", kResolvers),
                                 setCall("Ethernet", kResolvers)}});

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
  // A refusal of one service must not stop the other, and its entry stays.
  record(json::array({rule({"-setdnsservers", "USB/LAN", "empty"}, "refused\n", 1)}));
  restoreDNS(settings.dnsStateFile);
  Calls calls = standinCalls();
  std::sort(calls.begin(), calls.end());
  Calls expected = {setCall("USB/LAN", {"empty"}), setCall("Wi-Fi", {"1.1.1.1", "9.9.9.9"})};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(readAll(settings.dnsStateFile), R"({"USB/LAN":[]})");
  struct stat info;
  ASSERT_EQ(stat(settings.dnsStateFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The next teardown retries that entry alone, and the record then goes.
  record(json::array());
  restoreDNS(settings.dnsStateFile);
  EXPECT_EQ(standinCalls(), Calls{setCall("USB/LAN", {"empty"})});
  EXPECT_FALSE(std::filesystem::exists(settings.dnsStateFile));
}

// A bring-up that finds such a record keeps the servers it holds for the
// services still listed (they are the user's own, not the tunnel's), drops
// those of services that are gone, and queries only the rest.
TEST_F(Dns, SaveKeepsTheUsersServersThatARestoreCouldNotPutBack) {
  writeAll(settings.dnsStateFile, R"({"Wi-Fi":["192.168.1.1"],"Gone":["8.8.8.8"]})");
  record(machine());
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  expectPhases(standinCalls(), {{kListCall},
                                {getCall("USB/LAN"), getCall("Ethernet")},
                                {setCall("Wi-Fi", kResolvers), setCall("USB/LAN", kResolvers),
                                 setCall("Ethernet", kResolvers)}});
  EXPECT_EQ(
      json::parse(readAll(settings.dnsStateFile)),
      json::parse(
          R"({"Wi-Fi":["192.168.1.1"],"USB/LAN":[],"Ethernet":["2001:db8::53","fe80::1%en0"]})"));
}

TEST_F(Dns, SaveThenRestorePutsBackWhatWasThere) {
  record(machine());
  saveAndSetDNS(kResolvers, settings.dnsStateFile);
  clearStandinCalls();
  restoreDNS(settings.dnsStateFile);
  Calls calls = standinCalls();
  std::sort(calls.begin(), calls.end());
  Calls expected = {setCall("Ethernet", {"2001:db8::53", "fe80::1%en0"}),
                    setCall("USB/LAN", {"empty"}), setCall("Wi-Fi", {"1.1.1.1", "9.9.9.9"})};
  EXPECT_EQ(calls, expected);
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
    record(machine());
    restoreDNS(settings.dnsStateFile);
    SCOPED_TRACE(backup);
    expectPhases(standinCalls(), {{kListCall},
                                  {setCall("Wi-Fi", {"empty"}), setCall("USB/LAN", {"empty"}),
                                   setCall("Ethernet", {"empty"})}});
    EXPECT_EQ(readAll(settings.dnsStateFile), backup);
  }
}

// Holds one query, then one change, and looks at what happened meanwhile:
// the other services' queries (and changes) ran while the held one waited,
// and the backup was whole on disk before the first change began.
TEST_F(Dns, QueriesThenChangesRunSideBySideAndTheBackupComesFirst) {
  const std::string holdFile = "/tmp/dns-test-hold";
  auto held = [&](json rule) {
    rule["hold"] = holdFile;
    return rule;
  };
  for (const std::string phase : {"-getdnsservers", "-setdnsservers"}) {
    SCOPED_TRACE(phase);
    std::filesystem::remove(standin::kHeldLogPath);
    std::filesystem::remove(settings.dnsStateFile);
    json rules = machine();
    if (phase == "-getdnsservers") {
      rules[1] = held(rules[1]);  // Wi-Fi's query
    } else {
      rules.push_back(held(rule({"-setdnsservers", "Wi-Fi", kResolvers[0], kResolvers[1]}, "")));
    }
    record(rules);
    writeAll(holdFile, "");
    auto saving =
        std::async(std::launch::async, [] { saveAndSetDNS(kResolvers, settings.dnsStateFile); });
    ASSERT_EQ(waitForHeldCalls(1).size(), 1u);
    EXPECT_TRUE(eventually([&] { return countOf(standinCalls(), phase) == 3; }))
        << "the other services did not go on while one waited";
    if (phase == "-getdnsservers") {
      EXPECT_EQ(countOf(standinCalls(), "-setdnsservers"), 0u);
    } else {
      EXPECT_EQ(json::parse(readAll(settings.dnsStateFile)),
                json({{"Wi-Fi", {"1.1.1.1", "9.9.9.9"}},
                      {"USB/LAN", json::array()},
                      {"Ethernet", {"2001:db8::53", "fe80::1%en0"}}}));
    }
    std::filesystem::remove(holdFile + ".held");
    saving.get();
    EXPECT_EQ(standinCalls().size(), 7u);
  }
}

}  // namespace
}  // namespace quillmere
