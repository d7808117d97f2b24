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
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/log.h"

namespace quorvel::alarms {
namespace {

// Unix seconds as the host's local time, as the log's own stamps are written.
std::string localStamp(std::int64_t unix) {
  const std::tm t = localTime(Clock::WallTime(std::chrono::seconds(unix)));
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// What crossed the route's thresholds: each count above its threshold, and the window.
std::string crossing(const RouteItem& route, const RouteUsage& usage) {
  std::string counts;
  if (route.Open_threshold > 0 && usage.open > route.Open_threshold) {
    counts = std::to_string(usage.open) + " call(s) inside office hours (threshold " +
             std::to_string(route.Open_threshold) + ")";
  }
  if (route.Closed_threshold > 0 && usage.closed > route.Closed_threshold) {
    counts += (counts.empty() ? "" : " and ") + std::to_string(usage.closed) + " call(s) outside office hours (threshold " +
              std::to_string(route.Closed_threshold) + ")";
  }
  return "after " + counts + " in the last " + std::to_string(route.Last_minutes) + " minutes";
}

}  // namespace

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
    if (decision.block && !blockRoute(*decision.block, crossing(route, *usage))) stop = Stop::kDatabaseGone;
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
  (void)blockRoute(BlockOrder{route, now, now + std::min(hours, kMaxBlockHours) * 3600},
                   "for " + std::to_string(std::min(hours, kMaxBlockHours)) + " hour(s)");
  deps_.counts.endCycle();
}

bool RouteGuard::blockRoute(const BlockOrder& order, const std::string& why) {
  auto trunks = deps_.counts.trunks(order.route);
  if (!trunks) {
    log::printf("[!] %s: %s: %s", ("Route " + order.route).c_str(), trunks.error().step.c_str(),
                trunks.error().error.text.c_str());
    return !trunks.error().databaseGone;
  }
  const std::vector<BlockedTrunk> blocked = deps_.blocker.block(order, *trunks);
  std::string held;
  for (const BlockedTrunk& t : blocked) {
    std::string about = deps_.counts.trunkName(t.trunk);
    for (const std::string& other : t.alsoBlockedBy) {
      about += (about.empty() ? "" : ", ") + ("also blocked by route " + other);
    }
    held += (held.empty() ? "" : ", ") + t.trunk + (about.empty() ? "" : " (" + about + ")");
  }
  log::line(log::Priority::kWarning,
            " [!] Route " + order.route + " blocked " + why + "; " +
                (held.empty() ? std::string("no trunk held at 0") : "trunk(s) " + held + " held at 0") + " until " +
                localStamp(order.until));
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
