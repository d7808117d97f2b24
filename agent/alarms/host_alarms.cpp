/*
 * Judges disk usage and watched programs through lookup functions the caller supplies, and turns
 * the findings into alarms. The disk check remembers in the caller's cache; the process check
 * takes its map by value and hands back an updated one. The class moves its map through that free
 * function each cycle.
 */
#include "agent/alarms/host_alarms.h"

#include <utility>

namespace quorvel::alarms {

Alarms checkDiskAlarms(const AlertConfig& config, const std::string& serverId, core::ExpiringCache& diskCache,
                       const DiskUsageOf& usageOf) {
  Alarms alarms;
  if (!config.Partitions) return alarms;
  for (const PartitionItem& item : *config.Partitions) {
    const stats::DiskStatus status = usageOf(item.Mount);
    // Each figure is divided before adding, so 1000 used and 1000 available count as 0 + 0 and are
    // skipped.
    if (status.Used / 1024 + status.Avail / 1024 == 0) continue;  // no percentage to judge
    const std::int64_t percent = stats::usedPercent(status);
    // Only a raised alarm sets the entry, and falling usage does not clear it.
    if (diskCache.get(item.Mount)) continue;
    if (percent <= item.Alarm_threshold) continue;
    diskCache.set(item.Mount, "1");
    alarms.push_back(Alarm{serverId, "partition", item.Mount, std::to_string(percent), config.Email});
  }
  return alarms;
}

ProcessCheck checkProcessAlarms(const AlertConfig& config, const std::string& serverId, const IsRunning& isRunning,
                                ProcessStates previous) {
  ProcessCheck out{{}, std::move(previous)};
  if (!config.Processes) return out;
  for (const ProcessItem& item : *config.Processes) {
    if (!item.Enabled) continue;
    const int state = isRunning(item.Process) ? 1 : 0;
    // Inserts only when the name is missing; otherwise the old state stays for the comparison
    // below.
    auto [seen, first] = out.states.try_emplace(item.Process, state);
    (void)first;  // a first observation equals itself
    if (seen->second != state) {
      out.alarms.push_back(Alarm{serverId, "proc", item.Process, state == 1 ? "up" : "down", config.Email});
    }
    seen->second = state;
  }
  return out;
}

Alarms ProcessWatch::checkProcessAlarms(const AlertConfig& config, const std::string& serverId,
                                        const IsRunning& isRunning) {
  ProcessCheck checked = alarms::checkProcessAlarms(config, serverId, isRunning, std::move(prevProcessState_));
  prevProcessState_ = std::move(checked.states);
  return std::move(checked.alarms);
}

}  // namespace quorvel::alarms
