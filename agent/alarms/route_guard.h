// The outbound route guard: counts each enabled route's recent calls inside and outside office
// hours, raises "traffic" alarms above the route's thresholds, and blocks the route's trunks
// (Asterisk global OUTMAXCHANS_<trunk> set to 0) for `Block` hours.
//
// Every block is first written to the trunk blocks file (trunk_blocks.h); only then is the limit
// set to 0. A restoration is a one-shot job of the scheduler that puts the recorded value back
// and then drops the entry. At start-up the file is read back: what is due is restored at once,
// the rest scheduled, and each blocked route stays unexamined until its block ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/trunk_blocks.h"
#include "agent/core/expiring_cache.h"
#include "common/asterisk.h"
#include "common/clock.h"
#include "common/mysql.h"
#include "common/process.h"

namespace quorvel::alarms {

// Registers a one-shot job with the scheduler for a wall-clock instant.
using ScheduleAt = std::function<void(Clock::WallTime, std::function<void()>)>;

// The value put back for a trunk that had no OUTMAXCHANS_ variable, or an unreadable one.
inline constexpr std::string_view kNoLimitValue = "\\ ";
// A restoration that could not reach Asterisk is tried again after this long.
inline constexpr std::chrono::seconds kRestoreRetry{60};

inline constexpr const char* kPatternQuery =
    "SELECT match_pattern_prefix,match_pattern_pass FROM outbound_route_patterns A LEFT JOIN outbound_routes B ON "
    "A.route_id=B.route_id WHERE B.name=?";
inline constexpr const char* kTrunkQuery =
    "SELECT trunkid FROM asterisk.trunks A LEFT JOIN outbound_route_trunks B on A.trunkid=B.trunk_id LEFT JOIN "
    "outbound_routes C ON B.route_id=C.route_id WHERE C.name=?";

// Pure: the regular expression of one dial pattern: "^", the prefix unchanged, the pass with
// X, Z, N and "." turned into [0-9], [1-9], [2-9] and ".*" (every other character as it is),
// "$".
std::string patternToRegex(std::string_view prefix, std::string_view pass);

// Pure: the SQL condition that a call of `calldate` lies in office hours: one term per item,
// joined by OR; the numbers written as decimals.
std::string officeHoursCondition(const std::vector<OpenItem>& openHours);

// Pure: the count query over the last `lastMinutes` minutes for `patterns` regular
// expressions (bound parameters), giving columns valopen and valclosed.
std::string routeUsageQuery(std::int64_t lastMinutes, std::string_view officeHours, std::size_t patterns);

struct RouteGuardDeps {
  DbPool& db;
  ProcessRunner& runner;
  const Clock& clock;
  core::ExpiringCache& trafficCache;
  ScheduleAt scheduleAt;
  std::string blocksFile = kTrunkBlocksFile;
  std::string asteriskCli = kAsteriskCli;
  bool debug = false;  // -debug: trace each count query
};

class RouteGuard {
 public:
  explicit RouteGuard(RouteGuardDeps deps);
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // Start-up: reads the trunk blocks file, restores at once the trunks whose block is over,
  // schedules the others, and keeps each route still blocked out of the counts until its end.
  void restoreAtStartup();

  // The "traffic" alarms of this cycle, in route order, the "open" one of a route before its
  // "closed" one.
  Alarms checkRouteAlarms(const AlertConfig& config, const std::string& serverId);

  // (calls inside office hours, calls outside) of `route` in the last `lastMinutes` minutes;
  // (0, 0) when the database fails, the route has no dial pattern or there are no office hours.
  std::pair<std::int64_t, std::int64_t> checkRouteUsage(const std::string& route, std::int64_t lastMinutes,
                                                        const List<OpenItem>& openHours);

  // Blocks every trunk of `route` for `hours` (nothing when less than 1) and schedules the
  // restorations.
  void disableTrunk(const std::string& route, std::int64_t hours);

  // The blocks not yet restored.
  std::vector<TrunkBlock> blocks() const;

 private:
  // The one-shot job of a block: restores the trunk unless another route still blocks it.
  void restore(const std::string& trunk, const std::string& route);
  // Puts the value back; false when Asterisk could not be made to do it.
  bool enableTrunk(const std::string& trunk, const std::string& value);
  void schedule(std::int64_t dueUnix, const std::string& trunk, const std::string& route);
  std::string cli(const std::string& command, bool* succeeded = nullptr);
  std::int64_t nowUnix() const { return unixSeconds(deps_.clock.wallTime()); }

  RouteGuardDeps deps_;
  mutable std::mutex mutex_;       // guards blocks_ and the file
  std::vector<TrunkBlock> blocks_;  // what the file holds
};

}  // namespace quorvel::alarms
