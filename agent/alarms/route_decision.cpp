/*
 * Turns the configuration, the suppression state and the counts into a work order for the cycle
 * and a verdict per counted route. Nothing is kept between calls: the caller carries the resume
 * name over and acts on the result.
 */
#include "agent/alarms/route_decision.h"

#include <algorithm>
#include <chrono>

namespace quorvel::alarms {

std::vector<std::size_t> routesToCount(const std::vector<RouteItem>& routes,
                                       const std::function<bool(const std::string&)>& suppressed,
                                       std::string_view resumeAt) {
  // Matched before the filter below, so a resume route that is now disabled or suppressed still
  // marks the starting place.
  std::size_t first = 0;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].Route == resumeAt) {
      first = i;
      break;
    }
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < routes.size(); ++k) {
    // With 4 routes and `first` 2 this visits 2, 3, 0, 1.
    const std::size_t index = (first + k) % routes.size();
    const RouteItem& route = routes[index];
    if (route.Enabled && !(suppressed && suppressed(route.Route))) order.push_back(index);
  }
  return order;
}

RouteDecision decideRoute(const RouteItem& route, const RouteUsage& usage, const std::string& serverId,
                          const std::string& email, std::int64_t nowUnix) {
  RouteDecision out;
  const std::string window = "," + std::to_string(route.Last_minutes);
  if (route.Open_threshold > 0 && usage.open > route.Open_threshold) {
    out.alarms.push_back(Alarm{serverId, "traffic", route.Route, std::to_string(usage.open) + window + ",open", email});
  }
  if (route.Closed_threshold > 0 && usage.closed > route.Closed_threshold) {
    out.alarms.push_back(
        Alarm{serverId, "traffic", route.Route, std::to_string(usage.closed) + window + ",closed", email});
  }
  if (out.alarms.empty()) return out;

  // Capped only from above; a Block below 1 never reaches the uses of `hours`. Block 2 gives 2
  // quiet hours and an `until` of nowUnix + 7200.
  const std::int64_t hours = std::min(route.Block, kMaxBlockHours);
  out.quiet = route.Block >= 1
                  ? Clock::Duration(std::chrono::hours(hours))
                  : Clock::Duration(std::chrono::minutes(std::clamp(route.Last_minutes, -kMaxWindowMinutes, kMaxWindowMinutes)));
  if (route.Block >= 1) out.block = BlockOrder{route.Route, nowUnix, nowUnix + hours * 3600};
  return out;
}

}  // namespace quorvel::alarms
