// The disk check and the process check of the alarm cycle.
//
// Disk: a "partition" alarm when a watched file system's rounded usage is above its
// threshold, at most once per mount point while its `diskCache` entry lives (12 h). Process: a
// "proc" alarm when a watched program is seen in another state than in the cycle before; the
// first observation of a program raises nothing.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/core/expiring_cache.h"
#include "agent/stats/disk_usage.h"

namespace quorvel::alarms {

// The size figures of the file system holding a path (stats::DiskUsage on the host).
using DiskUsageOf = std::function<stats::DiskStatus(const std::string&)>;
// Whether a process of this name runs (core::isServiceUp on the host).
using IsRunning = std::function<bool(const std::string&)>;

// The "partition" alarms of this cycle, in the order of `config.Partitions`. A file system
// with neither used nor available space (a path that is gone, figures that cannot be read)
// raises nothing, whatever the threshold.
Alarms checkDiskAlarms(const AlertConfig& config, const std::string& serverId, core::ExpiringCache& diskCache,
                       const DiskUsageOf& usageOf);

// `prevProcessState`: the state (1 running, 0 not) each watched program was last seen in, at
// the last cycle in which its item was enabled; a cycle compares what it sees with it, then
// keeps what it saw. Used by the alarm job alone.
class ProcessWatch {
 public:
  // The "proc" alarms of this cycle, in the order of `config.Processes`. Disabled items are
  // skipped and their states kept.
  Alarms checkProcessAlarms(const AlertConfig& config, const std::string& serverId, const IsRunning& isRunning);

 private:
  std::map<std::string, int> prevProcessState_;
};

}  // namespace quorvel::alarms
