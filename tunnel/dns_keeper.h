// Keeps the DNS override while a tunnel is up: a service that appears
// later is recorded, then overridden; a service whose servers another
// program changed is overridden again, within a limit, so that the helper
// never fights another program without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "base/settings.h"

namespace quillmere {

// How often the route monitor looks at the services while a tunnel is up,
// besides its reactions to network changes.
inline constexpr std::chrono::seconds kDnsLookPeriod{5};

// The limit on putting one service's servers back: at most
// kReapplicationsPerMinute in any minute; past that the service is held,
// with one log line, put back at most once every kHoldPeriod (and still
// within the minute's limit), until a minute passes with no change.
class DnsFightLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReapplicationsPerMinute = 6;
  static constexpr std::chrono::seconds kHoldPeriod{30};

  struct Decision {
    bool reapply = false;
    bool startsHolding = false;  // log the hold, once per fight
  };

  // A look at `now` found `service` on servers other than the tunnel's.
  Decision changed(const std::string& service, Clock::time_point now);
  // A look at `now` found `service` on the tunnel's servers.
  void intact(const std::string& service, Clock::time_point now);

 private:
  struct Fight {
    std::deque<Clock::time_point> reapplied;  // within the last minute
    Clock::time_point lastChange;
    bool holding = false;
  };
  std::map<std::string, Fight> fights_;
};

// What the monitor keeps between its looks at DNS.
struct DnsKeeper {
  DnsFightLimit fights;
  // Services whose recording failed and was logged; logged again only once
  // one has succeeded.
  std::set<std::string> unrecorded;
};

// One look at every enabled service, under the request lock with a tunnel
// present; nothing before the bring-up has finished (its mark names the DNS
// set) or without a readable record. A service the record lacks is
// recorded, then set to the tunnel's resolvers; one that the record holds
// and that has other servers is set again as `keeper` allows. The writes
// are writeDnsServers' (one at a time, each read back). A service that
// cannot be recorded keeps its own resolvers, logged and kept as the last
// error once. The shutdown's stop passes on.
void keepDnsOverride(const Settings& settings, DnsKeeper& keeper,
                     DnsFightLimit::Clock::time_point now);

}  // namespace quillmere
