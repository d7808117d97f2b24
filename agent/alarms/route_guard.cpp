// The guard runs on the scheduler task, inside the alarm job. It asks RouteCounts for each
// route of the cycle in the order routesToCount gives, has decideRoute judge the counts, and
// carries the decision out at once (the route quiet in the traffic cache, its trunks blocked)
// before the next route is counted.
//
// One route must never keep the others from being examined. RouteCounts tells a route whose
// statements failed from a database that is gone (route_counts.cpp says how): the first is
// logged and left for the next cycle, and the next route is counted; only the second ends the
// cycle's route checks. So that many failing routes keep the cycle within its bound too, no
// route is started once the cycle has spent kRouteCheckBudget on route checks. The routes left
// are the first ones of the next cycle, and the alarms still come out in route order.
#include "agent/alarms/route_guard.h"

#include <algorithm>
#include <vector>

#include "common/log.h"

namespace quorvel::alarms {

void RouteGuard::restoreAtStartup() {
  deps_.blocker.restoreAtStartup();
  const std::int64_t now = unixSeconds(deps_.clock.wallTime());
  for (const TrunkBlock& b : deps_.blocker.blocks()) {
    if (b.routeUntil > now) {
      const std::int64_t left = std::min(b.routeUntil - now, kMaxBlockHours * 3600);
      if (!deps_.trafficCache.get(b.route)) deps_.trafficCache.set(b.route, "1", std::chrono::seconds(left));
    }
  }
}

Alarms RouteGuard::checkRouteAlarms(const AlertConfig& config, const std::string& serverId) {
  if (!config.Routes) return {};
  const std::vector<RouteItem>& routes = *config.Routes;
  std::erase_if(failing_, [&](const auto& entry) {
    return std::none_of(routes.begin(), routes.end(), [&](const RouteItem& r) { return r.Route == entry.first; });
  });
  const std::vector<std::size_t> order = routesToCount(
      routes, [this](const std::string& route) { return deps_.trafficCache.get(route).has_value(); }, resumeAt_);
  resumeAt_.clear();

  deps_.counts.beginCycle(routes);
  std::vector<Alarms> raised(routes.size());
  const Clock::MonoTime began = deps_.clock.monotonicTime();
  enum class Stop { kNo, kDatabaseGone, kOutOfTime } stop = Stop::kNo;
  std::size_t leftOut = 0;
  for (const std::size_t index : order) {
    const RouteItem& route = routes[index];
    if (stop == Stop::kNo && deps_.clock.monotonicTime() - began >= kRouteCheckBudget) stop = Stop::kOutOfTime;
    if (stop != Stop::kNo) {
      if (resumeAt_.empty()) resumeAt_ = route.Route;
      ++leftOut;
      continue;
    }
    auto usage = deps_.counts.count(route.Route, route.Last_minutes, config.OpenHours);
    if (!usage && usage.error().databaseGone) {
      log::printf("[!] %s: %s: %s", ("Route " + route.Route).c_str(), usage.error().step.c_str(),
                  usage.error().error.text.c_str());
      stop = Stop::kDatabaseGone;
      resumeAt_ = route.Route;
      continue;
    }
    if (!usage) {
      noteFailure(route.Route, usage.error());
      continue;
    }
    failing_.erase(route.Route);

    RouteDecision decision = decideRoute(route, *usage, serverId, config.Email, unixSeconds(deps_.clock.wallTime()));
    if (decision.quiet) deps_.trafficCache.set(route.Route, "1", *decision.quiet);
    raised[index] = std::move(decision.alarms);
    if (decision.block && !blockRoute(*decision.block)) stop = Stop::kDatabaseGone;
  }
  deps_.counts.endCycle();
  if (leftOut > 0) {
    log::printf("[!] %s: %zu route(s) left for the next cycle",
                stop == Stop::kOutOfTime ? "Route guard: out of time" : "Route guard: the database failed", leftOut);
  }
  Alarms out;
  for (Alarms& alarms : raised) {
    for (Alarm& a : alarms) out.push_back(std::move(a));
  }
  return out;
}

void RouteGuard::disableTrunk(const std::string& route, std::int64_t hours) {
  if (hours < 1) return;
  const std::int64_t now = unixSeconds(deps_.clock.wallTime());
  (void)blockRoute(BlockOrder{route, now, now + std::min(hours, kMaxBlockHours) * 3600});
  deps_.counts.endCycle();
}

bool RouteGuard::blockRoute(const BlockOrder& order) {
  auto trunks = deps_.counts.trunks(order.route);
  if (!trunks) {
    log::printf("[!] %s: %s: %s", ("Route " + order.route).c_str(), trunks.error().step.c_str(),
                trunks.error().error.text.c_str());
    return !trunks.error().databaseGone;
  }
  deps_.blocker.block(order, *trunks);
  return true;
}

void RouteGuard::noteFailure(const std::string& route, const RouteQueryFailure& failure) {
  const Clock::MonoTime now = deps_.clock.monotonicTime();
  auto [entry, first] = failing_.try_emplace(route, now);
  if (!first && now - entry->second < kRouteFailureLogEvery) return;
  entry->second = now;
  log::printf(" [!] Route %s not examined: %s: %s", route.c_str(), failure.step.c_str(), failure.error.text.c_str());
}

}  // namespace quorvel::alarms
