// The disk check and the process check of the alarm cycle.
//
// Disk: a "partition" alarm when a watched file system's rounded usage is above its
// threshold, at most once per mount point while its `diskCache` entry lives (12 h). Process: a
// "proc" alarm when a watched program is seen in another state than in the cycle before; the
// first observation of a program raises nothing. The states seen are a value the check takes
// and returns, so that they can outlive the process (check_state.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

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

// `prevProcessState`: the state last seen (1 running, 0 not) of each watched program, by name.
// Entries are made at a program's first observation and never removed.
using ProcessStates = std::map<std::string, int>;

struct ProcessCheck {
  Alarms alarms;
  ProcessStates states;  // what the next cycle compares with
};

// The "proc" alarms of this cycle, in the order of `config.Processes`: one for each enabled
// program whose state differs from its state in `previous`; a program without one there is
// a first observation and raises nothing. Disabled items are not looked up and their states
// are kept.
ProcessCheck checkProcessAlarms(const AlertConfig& config, const std::string& serverId, const IsRunning& isRunning,
                                ProcessStates previous);

// The states between cycles, for the alarm job alone: `previous` is what an earlier run of the
// agent saw last (none on a fresh host).
class ProcessWatch {
 public:
  explicit ProcessWatch(ProcessStates previous = {}) : prevProcessState_(std::move(previous)) {}

  // checkProcessAlarms with the states kept here, which it then replaces.
  Alarms checkProcessAlarms(const AlertConfig& config, const std::string& serverId, const IsRunning& isRunning);

  const ProcessStates& states() const { return prevProcessState_; }

 private:
  ProcessStates prevProcessState_;
};

}  // namespace quorvel::alarms
