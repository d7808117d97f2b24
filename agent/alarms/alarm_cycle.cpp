#include "agent/alarms/alarm_cycle.h"

#include <utility>

#include "agent/core/process_state.h"
#include "common/log.h"

namespace quorvel::alarms {

AlarmCycle::AlarmCycle(AlarmCycleDeps deps) : deps_(std::move(deps)), logins_(deps_.auditLog) {
  if (!deps_.diskUsage) deps_.diskUsage = [](const std::string& path) { return stats::DiskUsage(path); };
  if (deps_.stateFile != nullptr) {
    CheckState state = deps_.stateFile->load();
    processes_ = ProcessWatch(std::move(state.processes));
    logins_ = LoginWatch(deps_.auditLog, state.lastLogin);
  }
}

void AlarmCycle::checkAlarms() {
  const AlertConfig config = deps_.myconfig.copy();
  const std::string& id = deps_.serverId;

  Alarms alarms = checkDiskAlarms(config, id, deps_.diskCache, deps_.diskUsage);
  for (Alarm& a : logins_.checkLastLogin(config, id, localTime(deps_.clock.wallTime()))) alarms.push_back(std::move(a));
  for (Alarm& a : deps_.routeGuard.checkRouteAlarms(config, id)) alarms.push_back(std::move(a));
  ProcessRunner& runner = deps_.runner;
  for (Alarm& a : processes_.checkProcessAlarms(config, id, [&runner](const std::string& name) {
         return core::isServiceUp(runner, name);
       })) {
    alarms.push_back(std::move(a));
  }

  for (const Alarm& alarm : alarms) {
    // The host's own trace of what it told the service; the logger escapes what the texts carry.
    log::line(log::Priority::kWarning, " [!] Alarm raised: type " + alarm.Type + ", item " + alarm.Item +
                                           ", value " + alarm.Value);
    deps_.publisher.publishEvent(encodeAlarm(alarm));
  }
  if (deps_.stateFile != nullptr) deps_.stateFile->save(processes_.states(), logins_.lastloginTime());
}

}  // namespace quorvel::alarms
