// The alert configuration document: what the agent watches and for whom. Exactly one document
// lives in memory (`myconfig`, owned by SharedAlertConfig) and is mirrored whole in one file
// of its JSON form (alert_config_json.h), replaced whole by saveAlertConfig. What the host has
// (its partitions, the PBX's outbound routes) is discovered by the callers and handed in as
// names: the document itself reads neither the mount table nor the database.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/stats/disk_usage.h"
#include "common/host_paths.h"
#include "common/result.h"

namespace quorvel::alarms {

// A list that remembers whether it was ever filled: std::nullopt is written as null.
template <typename T>
using List = std::optional<std::vector<T>>;

struct PartitionItem {
  std::string Mount;              // "mount": the mount point as the mount table writes it
  std::int64_t Alarm_threshold = 0;  // "alarm_threshold": percent; alarm when the usage is above

  bool operator==(const PartitionItem&) const = default;
};

struct ProcessItem {
  std::string Process;  // "process": program name, e.g. "asterisk"
  bool Enabled = false;  // "enabled"

  bool operator==(const ProcessItem&) const = default;
};

struct RouteItem {
  std::string Route;                  // "route": the outbound route's name in the PBX
  std::int64_t Open_threshold = 0;    // "open_threshold": calls in office hours; <= 0 off
  std::int64_t Closed_threshold = 0;  // "closed_threshold": calls outside office hours; <= 0 off
  std::int64_t Last_minutes = 0;      // "last_minutes": window length in minutes
  std::int64_t Block = 0;             // "block": hours the trunks stay disabled; <= 0 none
  bool Enabled = false;               // "enabled"

  bool operator==(const RouteItem&) const = default;
};

struct OpenItem {
  std::int64_t Day = 0;          // "day": 1 = Sunday ... 7 = Saturday
  std::int64_t StartMinute = 0;  // "start": first minute of the window since midnight
  std::int64_t EndMinute = 0;    // "end": last minute of the window, inclusive

  bool operator==(const OpenItem&) const = default;
};

struct BackupItem {
  bool Enabled = false;          // "enabled"
  std::int64_t DayOfWeek = 0;    // "dayofweek"
  std::int64_t MinuteOfDay = 0;  // "minuteofday"
  std::string Components;        // "components"

  bool operator==(const BackupItem&) const = default;
};

struct AlertConfig {
  std::string Email;               // "email"
  List<PartitionItem> Partitions;  // "Partitions"
  List<ProcessItem> Processes;     // "Processes"
  List<RouteItem> Routes;          // "Routes"
  List<OpenItem> OpenHours;        // "OpenHours"
  BackupItem Backup;               // "Backup"
  bool WebLogin = false;           // "weblogin"

  bool operator==(const AlertConfig&) const = default;
};

inline constexpr const char* kDefaultComponents = "as_db,as_config_files,as_sounds,as_dahdi,as_mohmp3";
inline constexpr std::int64_t kDefaultPartitionThreshold = 90;
inline constexpr std::int64_t kDefaultLastMinutes = 60;
inline constexpr std::int64_t kLastMinuteOfDay = 1439;

// The document of a first start: the registered e-mail, one item at 90 % per partition, the
// "asterisk" process enabled, no routes and no office hours, the default backup schedule.
AlertConfig defaultAlertConfig(std::string email, const std::vector<std::string>& partitions);

// The merges. Each appends items only, in the order given; existing items are never changed.
// A partition or route counts as present when some item names it byte for byte; a day counts
// as present when it has any item.
void mergePartitions(AlertConfig& config, const std::vector<std::string>& partitions);
void mergeRoutes(AlertConfig& config, const std::vector<std::string>& routes);
void mergeOpenHours(AlertConfig& config);

// The document at start-up: when `confFile` does not exist, the defaults (with the registered
// e-mail of `paths` and the partitions of `mountTable`) are saved first; then the file is read.
// A file that cannot be read is logged and gives an empty document; broken JSON gives an empty
// document silently.
AlertConfig LoadConfiguration(const std::string& confFile, const HostPaths& paths,
                              const std::string& mountTable = stats::kMountTable);

// Writes `config` to `confFile` durably: an interrupted or failed save leaves the previous file
// whole. Failures are logged ("[!] Error: ...") and returned.
Status saveAlertConfig(const AlertConfig& config, const std::string& confFile);

// `myconfig` and its one lock. Writers hold the lock for a whole merge, replacement or save,
// and the file is written only under it; readers get a consistent copy. The partitions and
// routes a merge adds are discovered by the caller before the lock is taken, so that neither a
// slow database nor the mount table ever holds up a reader.
class SharedAlertConfig {
 public:
  SharedAlertConfig() = default;
  SharedAlertConfig(const SharedAlertConfig&) = delete;
  SharedAlertConfig& operator=(const SharedAlertConfig&) = delete;

  // Start-up: `config` becomes myconfig, saved to `confFile`. Nothing is saved yet.
  void reset(AlertConfig config, std::string confFile);

  AlertConfig copy() const;
  BackupItem backupCopy() const;

  // Each merges what it is given (the partitions mounted now, the PBX's routes now), then saves,
  // also when nothing was added.
  void addPartitionsToConfig(const std::vector<std::string>& partitions);
  void addRoutesToConfig(const std::vector<std::string>& routes);
  void addOpenHoursToConfig();
  // Start-up: the three merges above in their order, then one save, and only when they changed
  // the document.
  void mergeAtStartup(const std::vector<std::string>& partitions, const std::vector<std::string>& routes);

  // Replaces the whole document with the JSON `text`, keeping the current backup element, then
  // calls `forgetDiskAlarm` with each of `partitions` (those mounted now) and saves. False when
  // the text is not one well-formed JSON object: nothing changes then. `forgetDiskAlarm` runs
  // under the lock, so that no alarm check copies the new thresholds before the old
  // suppressions are gone; it must not use this object.
  bool replaceAlertConfig(std::string_view text, const std::vector<std::string>& partitions,
                          const std::function<void(const std::string&)>& forgetDiskAlarm);
  // Replaces the backup element with the JSON `text` (a BackupItem) and saves. False when the
  // text is not one well-formed JSON object: nothing changes then.
  bool replaceBackup(std::string_view text);

  void saveAlertConfig();

  // The compact JSON of the whole document, or of its backup element, under the lock.
  Result<std::string> encode() const;
  Result<std::string> encodeBackup() const;

 private:
  mutable std::mutex mutex_;
  AlertConfig myconfig_;  // guarded by mutex_
  std::string confFile_;  // guarded by mutex_
};

}  // namespace quorvel::alarms
