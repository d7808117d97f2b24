// The alarm job `checkAlarms`, run by the scheduler every 30 s: one copy of the alert
// configuration per cycle, the disk check, the web login watch, the route guard and the
// process check in this order, then each alarm logged (" [!] Alarm raised: ...", a warning)
// and published as one event.
//
// It holds what its checks keep between cycles (the process states, the last login seen) and
// reaches everything else through narrow references, so that it runs as well against a fake
// clock, a fake process runner, route counts from a table (RouteCounts) and a recording
// publisher as against the broker and the PBX. Given a check state file, it starts from what
// the file holds and saves to it after each cycle, so that a restart of the agent changes
// nothing of what the checks report.
#pragma once

#include <chrono>
#include <string>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/check_state.h"
#include "agent/alarms/host_alarms.h"
#include "agent/alarms/login_watch.h"
#include "agent/alarms/route_guard.h"
#include "agent/core/expiring_cache.h"
#include "agent/core/publisher.h"
#include "common/clock.h"
#include "common/process.h"

namespace quorvel::alarms {

inline constexpr std::chrono::seconds kAlarmInterval{30};

struct AlarmCycleDeps {
  core::EventPublisher& publisher;
  const SharedAlertConfig& myconfig;
  const Clock& clock;
  ProcessRunner& runner;             // for the process lookup
  core::ExpiringCache& diskCache;    // shared with "putalertconfig"
  RouteGuard& routeGuard;
  std::string serverId;
  std::string auditLog = kAuditLog;
  DiskUsageOf diskUsage;             // empty: stats::DiskUsage
  CheckStateFile* stateFile = nullptr;  // none: the checks' state lives in memory only
};

class AlarmCycle {
 public:
  // Loads the check state file, when there is one, before anything else.
  explicit AlarmCycle(AlarmCycleDeps deps);
  AlarmCycle(const AlarmCycle&) = delete;
  AlarmCycle& operator=(const AlarmCycle&) = delete;

  // One cycle, then the check state file saved when it changed. Runs on the scheduler task only.
  void checkAlarms();

 private:
  AlarmCycleDeps deps_;
  ProcessWatch processes_;
  LoginWatch logins_;
};

}  // namespace quorvel::alarms
