// One evaluation of the alarm checks now, as a dry run (quorvelctl check): what each check
// would raise and the figures it judged, over copies of what the checks keep. The suppression
// caches are only read, the process states and the login mark are values taken in, nothing is
// published and no trunk is blocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/host_alarms.h"
#include "agent/alarms/login_watch.h"
#include "agent/alarms/route_counts.h"
#include "common/clock.h"

namespace quorvel::alarms {

// The route counts of a dry run start no new route after this long: with one route's connect
// (10 s) and statement (8 s) limits after it, the answer comes within the 25 s the control
// thread waits for it unless a single route needs several slow statements.
inline constexpr std::chrono::seconds kDryRunRouteBudget{5};

// Whether a suppression cache holds an entry for this key (read only).
using IsSuppressed = std::function<bool(const std::string&)>;

struct DryRunInput {
  const AlertConfig& config;
  std::string serverId;
  const Clock& clock;
  IsSuppressed diskSuppressed;     // `diskCache`
  IsSuppressed trafficSuppressed;  // `trafficCache`
  DiskUsageOf diskUsage;
  IsRunning isRunning;
  ProcessStates processes;             // the states the next cycle compares with
  std::optional<StampTime> lastLogin;  // the login mark
  std::string auditLog = kAuditLog;
  RouteCounts* counts = nullptr;  // none: the routes are not counted (a problem says why)
  std::string noCountsWhy;
  Clock::Duration routeBudget = kDryRunRouteBudget;
};

// A route counted by the dry run.
struct DryRunRoute {
  std::string route;
  RouteUsage usage;
  std::int64_t openThreshold = 0;
  std::int64_t closedThreshold = 0;
};

struct DryRunResult {
  Alarms alarms;                    // in the cycle's order: disk, login, routes, processes
  std::vector<DryRunRoute> routes;  // each enabled route counted, in route order
  std::vector<std::string> problems;  // what was not judged, and why
};

// The dry run. Reads the disk figures, the audit log, the process table and the database;
// changes nothing.
DryRunResult dryRun(const DryRunInput& input);

}  // namespace quorvel::alarms
