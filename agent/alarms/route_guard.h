// The outbound route guard, the alarm cycle's third check: counts each enabled route's recent
// calls inside and outside office hours (through RouteCounts), raises "traffic" alarms above
// the route's thresholds, keeps the route quiet in `trafficCache` for a while after, and has
// the TrunkBlocker hold the route's trunks at limit 0 for `Block` hours. What it decides is
// route_decision.h; this class only carries it out.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/route_counts.h"
#include "agent/alarms/route_decision.h"
#include "agent/alarms/trunk_blocker.h"
#include "agent/core/expiring_cache.h"
#include "common/clock.h"

namespace quorvel::alarms {

// The route checks of one cycle start no new route after this long; the routes left then are
// the first ones of the next cycle. With the database's statement limit (8 s) and its read and
// connect limits (10 s each) a cycle's route checks end within about 90 s, half the service
// manager's watchdog (3 min), however many routes fail.
inline constexpr std::chrono::seconds kRouteCheckBudget{60};
// A route whose count keeps failing is logged at most this often.
inline constexpr std::chrono::hours kRouteFailureLogEvery{1};

struct RouteGuardDeps {
  RouteCounts& counts;
  TrunkBlocker& blocker;
  const Clock& clock;
  core::ExpiringCache& trafficCache;
};

class RouteGuard {
 public:
  explicit RouteGuard(RouteGuardDeps deps) : deps_(deps) {}
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // Start-up: the blocker's restorations from its ledger, and each route still blocked kept
  // out of the counts until its end.
  void restoreAtStartup();

  // The "traffic" alarms of this cycle, in route order, the "open" one of a route before its
  // "closed" one. Every enabled route is examined: one whose count fails is logged (at most
  // once per kRouteFailureLogEvery while it keeps failing) and left unexamined, and the next
  // one is still counted. Only a database that is gone, or a cycle past kRouteCheckBudget,
  // leaves the remaining routes for the next cycle, which starts with them.
  Alarms checkRouteAlarms(const AlertConfig& config, const std::string& serverId);

  // Blocks every trunk of `route` for `hours` (nothing when less than 1) and schedules the
  // restorations.
  void disableTrunk(const std::string& route, std::int64_t hours);

 private:
  // Has the route's trunks blocked as `order` says, then logs the block (a warning): the route,
  // `why` ("after 25 call(s) ... in the last 60 minutes"), each trunk held at 0 with its name and
  // the other routes that already blocked it, and the local time the limits come back. False
  // when the database is gone.
  bool blockRoute(const BlockOrder& order, const std::string& why);
  // Logs a route left unexamined, at most once per kRouteFailureLogEvery while it keeps failing.
  void noteFailure(const std::string& route, const RouteQueryFailure& failure);

  RouteGuardDeps deps_;
  // Per route whose count failed at its last examination, when that was last logged. Scheduler
  // task only; routes no longer in the configuration are dropped.
  std::map<std::string, Clock::MonoTime> failing_;
  // The route the next cycle starts with: the first one this cycle left for it, if any.
  std::string resumeAt_;
};

}  // namespace quorvel::alarms
