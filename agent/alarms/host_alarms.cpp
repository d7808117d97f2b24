#include "agent/alarms/host_alarms.h"

namespace quorvel::alarms {

Alarms checkDiskAlarms(const AlertConfig& config, const std::string& serverId, core::ExpiringCache& diskCache,
                       const DiskUsageOf& usageOf) {
  Alarms alarms;
  if (!config.Partitions) return alarms;
  for (const PartitionItem& item : *config.Partitions) {
    const stats::DiskStatus status = usageOf(item.Mount);
    if (status.Used / 1024 + status.Avail / 1024 == 0) continue;  // no percentage to judge
    const std::int64_t percent = stats::usedPercent(status);
    if (diskCache.get(item.Mount)) continue;
    if (percent <= item.Alarm_threshold) continue;
    diskCache.set(item.Mount, "1");
    alarms.push_back(Alarm{serverId, "partition", item.Mount, std::to_string(percent), config.Email});
  }
  return alarms;
}

Alarms ProcessWatch::checkProcessAlarms(const AlertConfig& config, const std::string& serverId,
                                        const IsRunning& isRunning) {
  Alarms alarms;
  if (!config.Processes) return alarms;
  for (const ProcessItem& item : *config.Processes) {
    if (!item.Enabled) continue;
    const int state = isRunning(item.Process) ? 1 : 0;
    auto [previous, first] = prevProcessState_.try_emplace(item.Process, state);
    (void)first;
    if (previous->second != state) {
      alarms.push_back(Alarm{serverId, "proc", item.Process, state == 1 ? "up" : "down", config.Email});
    }
    previous->second = state;
  }
  return alarms;
}

}  // namespace quorvel::alarms
