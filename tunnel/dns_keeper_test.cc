// The DNS override kept while a tunnel is up: the limit on fighting another
// program, on a clock the test passes in; and the looks against the
// networksetup stand-in's service database in effect mode.
#include "tunnel/dns_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "netconfig/dns.h"
#include "tests/support/process.h"
#include "tests/support/recording.h"
#include "tests/support/standins.h"
#include "tests/support/state_directory.h"
#include "tests/support/system_log.h"
#include "tunnel/last_error.h"

namespace quillmere {
namespace {

using namespace quillmere::testing;
using nlohmann::json;
using Clock = DnsFightLimit::Clock;
using std::chrono::seconds;

const Settings settings = deploymentSettings();
const std::vector<std::string> kTunnel = settings.dnsSets.at("default");

// What the limit did with a change every `interval` from 0 to `until`:
// the times of the re-applications and of the hold's log line.
struct Outcome {
  std::vector<int> reapplied;
  std::vector<int> logged;
};
Outcome fight(DnsFightLimit& limit, int from, int interval, int until) {
  const Clock::time_point start{};
  Outcome outcome;
  for (int t = from; t <= until; t += interval) {
    const auto decision = limit.changed("Wi-Fi", start + seconds(t));
    if (decision.reapply) outcome.reapplied.push_back(t);
    if (decision.startsHolding) outcome.logged.push_back(t);
  }
  return outcome;
}

int mostInAMinute(const std::vector<int>& times) {
  int most = 0;
  for (int t : times) {
    most = std::max<int>(most,
                         static_cast<int>(std::count_if(times.begin(), times.end(), [t](int other) {
                           return other >= t && other < t + 60;
                         })));
  }
  return most;
}

TEST(DnsFightLimit, AFighterGetsSixReapplicationsAMinuteThenOneLogLineAndEveryThirtySeconds) {
  struct Case {
    int interval;  // between the changes the looks find
    std::vector<int> reapplied;
    std::vector<int> logged;
  };
  const Case cases[] = {
      // The 5-second look: six, then held from the seventh.
      {5, {0, 5, 10, 15, 20, 25, 60, 90, 120, 150, 180}, {30}},
      // Looks brought closer by network changes: never more than six in
      // any minute, the hold's 30 s counted within that.
      {1, {0, 1, 2, 3, 4, 5, 60, 90, 120, 150, 180}, {6}},
      // Changes now and then are put back each time, never held.
      {15, {0, 15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180}, {}},
  };
  for (const Case& c : cases) {
    DnsFightLimit limit;
    const Outcome outcome = fight(limit, 0, c.interval, 180);
    EXPECT_EQ(outcome.reapplied, c.reapplied) << "every " << c.interval << " s";
    EXPECT_EQ(outcome.logged, c.logged) << "every " << c.interval << " s";
    EXPECT_LE(mostInAMinute(outcome.reapplied), 6) << "every " << c.interval << " s";
  }
}

TEST(DnsFightLimit, TheHoldEndsOnlyAfterAMinuteWithNoChange) {
  const Clock::time_point start{};
  DnsFightLimit limit;
  ASSERT_EQ(fight(limit, 0, 5, 30).logged, std::vector<int>{30});
  // Intact, but less than a minute after the last change: still held, put
  // back once in 30 s without a second log line.
  limit.intact("Wi-Fi", start + seconds(85));
  const auto held = limit.changed("Wi-Fi", start + seconds(86));
  EXPECT_TRUE(held.reapply);
  EXPECT_FALSE(held.startsHolding);
  EXPECT_FALSE(limit.changed("Wi-Fi", start + seconds(87)).reapply);
  // A quiet minute from then: the next fight starts afresh, and is logged.
  limit.intact("Wi-Fi", start + seconds(147));
  const Outcome again = fight(limit, 150, 5, 185);
  EXPECT_EQ(again.reapplied, (std::vector<int>{150, 155, 160, 165, 170, 175}));
  EXPECT_EQ(again.logged, std::vector<int>{180});
  // Each service has its own count.
  EXPECT_TRUE(limit.changed("Ethernet", start + seconds(185)).reapply);
}

class DnsKeeping : public FreshStateDirectory {
 protected:
  void SetUp() override {
    FreshStateDirectory::SetUp();
    clearSystemLog();
  }
  // A finished bring-up with the default set, whose record holds `backup`,
  // on the stand-in's `services`.
  void tunnelUpOn(const std::vector<NetworkService>& services, const std::string& backup) {
    writeAll(settings.upCompleteFile, "default");
    writeAll(settings.dnsStateFile, backup);
    seedNetworkServices(services);
    setStandinRules({{"mode", "effect"}, {"rules", json::array()}});
    clearStandinCalls();
  }
  void look(int at) { keepDnsOverride(settings, keeper, Clock::time_point{} + seconds(at)); }
  size_t holdLines() {
    auto lines = systemLogMessages();
    return static_cast<size_t>(std::count(
        lines.begin(), lines.end(),
        "[Quillmere] DNS of Wi-Fi keeps being changed by another program; holding it every 30 s."));
  }
  DnsKeeper keeper;
};

// A service added while the tunnel is up (a USB adapter) is recorded beside
// the entries there, then overridden; "down" then puts every one back.
TEST_F(DnsKeeping, AServiceAddedLaterIsRecordedThenOverriddenAndRestoredByDown) {
  tunnelUpOn({{"Wi-Fi", true, kTunnel}, {"USB LAN", true, {"192.0.2.1"}}, {"Off", false, {}}},
             R"({"Wi-Fi":["1.1.1.1"],"Gone":["8.8.8.8"]})");
  look(0);
  EXPECT_EQ(json::parse(readAll(settings.dnsStateFile)),
            json::parse(R"({"Wi-Fi":["1.1.1.1"],"Gone":["8.8.8.8"],"USB LAN":["192.0.2.1"]})"));
  EXPECT_EQ(networkServicesState(),
            (std::vector<NetworkService>{
                {"Wi-Fi", true, kTunnel}, {"USB LAN", true, kTunnel}, {"Off", false, {}}}));
  // A look with everything in place only reads: the listing and each
  // enabled service once.
  clearStandinCalls();
  look(5);
  EXPECT_EQ(standinCalls().size(), 3u);

  restoreDNS(settings.dnsStateFile);
  EXPECT_EQ(networkServicesState(), (std::vector<NetworkService>{{"Wi-Fi", true, {"1.1.1.1"}},
                                                                 {"USB LAN", true, {"192.0.2.1"}},
                                                                 {"Off", false, {}}}));
}

TEST_F(DnsKeeping, ChangedServersArePutBackWithinTheLimitAndTheHoldIsLoggedOnce) {
  tunnelUpOn({{"Wi-Fi", true, kTunnel}}, R"({"Wi-Fi":[]})");
  for (int t = 0; t <= 35; t += 5) {
    // Another program sets its own server before each look.
    ASSERT_EQ(runProcess({{"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "9.9.9.9"}}).status,
              0);
    look(t);
    EXPECT_EQ(networkServicesState()[0].dns, t < 30 ? kTunnel : std::vector<std::string>{"9.9.9.9"})
        << "at " << t << " s";
  }
  EXPECT_EQ(holdLines(), 1u);
  // The record is the user's, never the other program's servers.
  EXPECT_EQ(json::parse(readAll(settings.dnsStateFile)), json::parse(R"({"Wi-Fi":[]})"));
}

TEST_F(DnsKeeping, NothingIsTouchedBeforeTheBringUpHasFinishedOrWithoutARecord) {
  const std::vector<NetworkService> machine = {{"Wi-Fi", true, {"9.9.9.9"}}};
  tunnelUpOn(machine, R"({})");
  std::remove(settings.upCompleteFile.c_str());
  look(0);
  tunnelUpOn(machine, "not a record");
  look(5);
  EXPECT_EQ(networkServicesState(), machine);
  EXPECT_TRUE(standinCalls().empty());
}

// A service whose servers cannot be read cannot be recorded, so it keeps
// its own: logged and kept as the last error once, tried at every look.
TEST_F(DnsKeeping, AServiceThatCannotBeRecordedKeepsItsOwnServersAndIsLoggedOnce) {
  tunnelUpOn({{"Wi-Fi", true, kTunnel}, {"USB LAN", true, {"192.0.2.1"}}}, R"({"Wi-Fi":[]})");
  setStandinRules(
      {{"mode", "effect"},
       {"rules", json::array({standinRule("/usr/sbin/networksetup", {"-getdnsservers", "USB LAN"},
                                          "Error: the service is busy.\n", 1)})}});
  look(0);
  look(5);
  const std::string line =
      "Could not override the DNS servers of USB LAN: Could not read the DNS servers of USB LAN: "
      "Error: the service is busy.";
  auto lines = systemLogMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quillmere] " + line), 1);
  ASSERT_TRUE(lastError(settings));
  EXPECT_EQ(lastError(settings)->text, line);
  EXPECT_EQ(networkServicesState()[1].dns, std::vector<std::string>{"192.0.2.1"});
  // Once it can be read, it is recorded and overridden.
  setStandinRules({{"mode", "effect"}, {"rules", json::array()}});
  look(10);
  EXPECT_EQ(networkServicesState()[1].dns, kTunnel);
  EXPECT_EQ(json::parse(readAll(settings.dnsStateFile)),
            json::parse(R"({"Wi-Fi":[],"USB LAN":["192.0.2.1"]})"));
}

}  // namespace
}  // namespace quillmere
