/*
 * Keeps the tunnel's DNS servers set on the network services while an override is chosen and
 * recorded. Each look compares every service with the chosen resolvers: one missing from the
 * record is recorded and then overridden, and one that was changed is set back at a rate limited
 * per service. The limit's history lives in the keeper, so the same keeper must be passed to each
 * look.
 */
#include "tunnel/dns_keeper.h"

#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "netconfig/dns.h"
#include "platform/system_log.h"
#include "tunnel/last_error.h"
#include "tunnel/status.h"

namespace quillmere {

namespace {

constexpr std::chrono::minutes kMinute{1};

}  // namespace

DnsFightLimit::Decision DnsFightLimit::changed(const std::string& service, Clock::time_point now) {
  Fight& fight = fights_[service];
  // Sliding window: a reapplication exactly 60 s old has already left it.
  while (!fight.reapplied.empty() && fight.reapplied.front() <= now - kMinute) {
    fight.reapplied.pop_front();
  }
  fight.lastChange = now;
  Decision decision;
  const bool withinMinute = fight.reapplied.size() < kReapplicationsPerMinute;
  if (!fight.holding && withinMinute) {
    decision.reapply = true;
  } else {
    // Reached first when the minute's allowance is used up, so the change that starts the holding
    // is not itself reapplied. From then on a reapplication needs both room in the window and
    // kHoldPeriod since the last one; only intact() ends the holding.
    decision.startsHolding = !fight.holding;
    fight.holding = true;
    decision.reapply =
        withinMinute && (fight.reapplied.empty() || now - fight.reapplied.back() >= kHoldPeriod);
  }
  if (decision.reapply) fight.reapplied.push_back(now);
  return decision;
}

void DnsFightLimit::intact(const std::string& service, Clock::time_point now) {
  auto fight = fights_.find(service);
  // Servers found intact just after a reapplication prove little, so the history goes only after a
  // full minute without a change: one seen 59 s ago still keeps it.
  if (fight == fights_.end() || now - fight->second.lastChange < kMinute) return;
  fights_.erase(fight);
}

namespace {

void logLine(const std::string& text) { platform::systemLog("[Quillmere] " + text); }

// A service the record lacks: its own servers recorded first, so that
// "down" puts them back, then the tunnel's set on it.
void overrideNewService(const Settings& settings, DnsKeeper& keeper, const ServiceServers& found,
                        const std::vector<std::string>& resolvers) {
  try {
    if (!found.servers) throw ToolFailure(found.failure);
    recordDnsServers(settings.dnsStateFile, found.service, *found.servers);
  } catch (const std::exception& error) {
    // Logged once per service, not at every look, until a recording succeeds.
    if (keeper.unrecorded.insert(found.service).second) {
      const std::string text =
          "Could not override the DNS servers of " + found.service + ": " + error.what();
      logLine(text);
      recordLastError(settings, text);
    }
    return;
  }
  keeper.unrecorded.erase(found.service);
  (void)writeDnsServers(found.service, resolvers);
}

}  // namespace

void keepDnsOverride(const Settings& settings, DnsKeeper& keeper,
                     DnsFightLimit::Clock::time_point now) {
  std::optional<std::string> set = chosenDnsSet(settings);
  if (!set) return;
  const std::vector<std::string>& resolvers = settings.dnsSets.at(*set);
  std::optional<DnsBackup> backup;
  if (auto text = readFile(settings.dnsStateFile)) backup = parseBackup(*text);
  // Without the record nothing can be added to it; the restore's own rule
  // for a missing or unreadable record holds.
  if (!backup) return;
  std::vector<ServiceServers> services;
  try {
    services = lookAtServices();
  } catch (const std::exception&) {
    return;  // the next look tries again
  }
  for (const ServiceServers& found : services) {
    if (backup->count(found.service) == 0) {
      overrideNewService(settings, keeper, found, resolvers);
      continue;
    }
    if (!found.servers) continue;  // read again at the next look
    if (*found.servers == resolvers) {
      keeper.fights.intact(found.service, now);
      continue;
    }
    const DnsFightLimit::Decision decision = keeper.fights.changed(found.service, now);
    if (decision.startsHolding) {
      logLine("DNS of " + found.service +
              " keeps being changed by another program; holding it every " +
              std::to_string(DnsFightLimit::kHoldPeriod.count()) + " s.");
    }
    // A failed write needs no handling: the next look finds the servers still different and asks
    // the limit again.
    if (decision.reapply) (void)writeDnsServers(found.service, resolvers);
  }
}

}  // namespace quillmere
