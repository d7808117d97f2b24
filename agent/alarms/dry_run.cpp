// The dry run repeats the cycle's checks in its order on copies: the disk check with the
// cache's membership test in place of the cache, the process check and the login decision on
// the values given (their new states are dropped), and the route decision on fresh counts
// whose quiet times and block orders are dropped. A route the cache holds is not counted, as
// in the cycle; the guard's resume point is not taken into account (every route is counted
// from the first).
#include "agent/alarms/dry_run.h"

#include <utility>

#include "agent/alarms/route_decision.h"

namespace quorvel::alarms {

namespace {

Alarms diskAlarms(const DryRunInput& in) {
  Alarms alarms;
  if (!in.config.Partitions) return alarms;
  for (const PartitionItem& item : *in.config.Partitions) {
    const stats::DiskStatus status = in.diskUsage(item.Mount);
    if (status.Used / 1024 + status.Avail / 1024 == 0) continue;
    const std::int64_t percent = stats::usedPercent(status);
    if (in.diskSuppressed(item.Mount)) continue;
    if (percent <= item.Alarm_threshold) continue;
    alarms.push_back(Alarm{in.serverId, "partition", item.Mount, std::to_string(percent), in.config.Email});
  }
  return alarms;
}

void routeAlarms(const DryRunInput& in, DryRunResult& out) {
  if (!in.config.Routes) return;
  const std::vector<RouteItem>& routes = *in.config.Routes;
  const std::vector<std::size_t> order = routesToCount(routes, in.trafficSuppressed, "");
  if (order.empty()) return;
  if (in.counts == nullptr) {
    out.problems.push_back("routes not counted: " + in.noCountsWhy);
    return;
  }
  in.counts->beginCycle(routes);
  const Clock::MonoTime began = in.clock.monotonicTime();
  std::size_t leftOut = 0;
  bool gone = false;
  for (const std::size_t index : order) {
    const RouteItem& route = routes[index];
    if (gone || in.clock.monotonicTime() - began >= in.routeBudget) {
      ++leftOut;
      continue;
    }
    auto usage = in.counts->count(route.Route, route.Last_minutes, in.config.OpenHours);
    if (!usage) {
      out.problems.push_back("route " + route.Route + " not counted: " + usage.error().step + ": " +
                             usage.error().error.text);
      gone = usage.error().databaseGone;
      continue;
    }
    RouteDecision decision =
        decideRoute(route, *usage, in.serverId, in.config.Email, unixSeconds(in.clock.wallTime()));
    for (Alarm& a : decision.alarms) out.alarms.push_back(std::move(a));
    out.routes.push_back(DryRunRoute{route.Route, *usage, route.Open_threshold, route.Closed_threshold});
  }
  in.counts->endCycle();
  if (leftOut > 0) out.problems.push_back(std::to_string(leftOut) + " route(s) not counted: out of time or database gone");
}

}  // namespace

DryRunResult dryRun(const DryRunInput& in) {
  DryRunResult out;
  out.alarms = diskAlarms(in);
  LoginCheck login = checkLastLogin(in.config, in.serverId, localTime(in.clock.wallTime()), in.auditLog, in.lastLogin);
  for (Alarm& a : login.alarms) out.alarms.push_back(std::move(a));
  routeAlarms(in, out);
  ProcessCheck processes = checkProcessAlarms(in.config, in.serverId, in.isRunning, in.processes);
  for (Alarm& a : processes.alarms) out.alarms.push_back(std::move(a));
  return out;
}

}  // namespace quorvel::alarms
