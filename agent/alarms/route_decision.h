// What the route guard decides, apart from what it does: which routes a cycle counts and in
// which order, and what a route's counts come to (its alarms, how long it is then left alone,
// the block of its trunks). Pure functions of the configuration, the counts, the suppression
// state and the time; the guard (route_guard.h) reads the counts through RouteCounts and acts
// through the traffic cache and the TrunkBlocker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/route_counts.h"
#include "common/clock.h"

namespace quorvel::alarms {

// Longest blocking time and window taken into account (about 114 years): keeps the
// arithmetic on instants and lifetimes far from overflow whatever a document says.
inline constexpr std::int64_t kMaxBlockHours = 1'000'000;
inline constexpr std::int64_t kMaxWindowMinutes = kMaxBlockHours * 60;

// The trunks of `route` to hold at limit 0 from `since` until `until` (Unix seconds).
struct BlockOrder {
  std::string route;
  std::int64_t since = 0;
  std::int64_t until = 0;

  bool operator==(const BlockOrder&) const = default;
};

// What one counted route comes to.
struct RouteDecision {
  Alarms alarms;                         // "traffic": the "open" one before the "closed" one
  std::optional<Clock::Duration> quiet;  // after an alarm: how long the route is not examined again
  std::optional<BlockOrder> block;       // after an alarm, with Block 1 or more

  bool operator==(const RouteDecision&) const = default;
};

// Pure: the indexes of the routes a cycle counts, in the order it counts them: the enabled
// ones that `suppressed` does not name, from the route named `resumeAt` (the first one the
// cycle before had to leave) round to the one before it; from the first route when none has
// that name.
std::vector<std::size_t> routesToCount(const std::vector<RouteItem>& routes,
                                       const std::function<bool(const std::string&)>& suppressed,
                                       std::string_view resumeAt);

// Pure: the decision for `route` counted at `usage` at wall time `nowUnix`. A count above a
// threshold greater than 0 raises its alarm ("<count>,<Last_minutes>,open" or ",closed");
// equality raises nothing. After an alarm the route is quiet for Block hours, or Last_minutes
// minutes when Block is below 1, and with Block 1 or more its trunks are blocked for Block hours.
RouteDecision decideRoute(const RouteItem& route, const RouteUsage& usage, const std::string& serverId,
                          const std::string& email, std::int64_t nowUnix);

}  // namespace quorvel::alarms
