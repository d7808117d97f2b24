// The alert configuration document: its defaults and merges, its file and its lock.
//
// The file is only ever replaced whole through writeFileDurably (temporary file in the same
// directory, fsync, rename): a full disk or a crash in the middle of a save leaves the previous
// document on disk. The file is written three times per "getalertconfig"; at about 1 KiB each
// that is nothing next to the request's database round trip.
#include "agent/alarms/alert_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/alarms/alert_config_json.h"
#include "common/files.h"
#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::alarms {
namespace {

// Creates the list with its first item. A merge that finds nothing to add never gets here, so a
// null list stays null and the document still compares equal to its earlier copy.
template <typename T>
void append(List<T>& list, T item) {
  if (!list) list.emplace();
  list->push_back(std::move(item));
}

}  // namespace

// Routes and OpenHours stay null here; the merges fill them later from the PBX and with full-day
// windows. The backup starts disabled, so its day 1 and minute 60 are only starting values.
AlertConfig defaultAlertConfig(std::string email, const std::vector<std::string>& partitions) {
  AlertConfig config;
  config.Email = std::move(email);
  config.Backup = BackupItem{false, 1, 60, kDefaultComponents};
  for (const std::string& mount : partitions) append(config.Partitions, PartitionItem{mount, kDefaultPartitionThreshold});
  append(config.Processes, ProcessItem{"asterisk", true});
  config.WebLogin = false;
  return config;
}

// The list is searched anew for each mount point, so items added in this same call count too. With
// "/" in the list, the input "/", "/data", "/data" adds a single "/data" at 90. Items of file
// systems no longer mounted stay.
void mergePartitions(AlertConfig& config, const std::vector<std::string>& partitions) {
  for (const std::string& mount : partitions) {
    bool present = false;
    if (config.Partitions) {
      for (const PartitionItem& item : *config.Partitions) present = present || item.Mount == mount;
    }
    if (!present) append(config.Partitions, PartitionItem{mount, kDefaultPartitionThreshold});
  }
}

void mergeRoutes(AlertConfig& config, const std::vector<std::string>& routes) {
  for (const std::string& route : routes) {
    bool present = false;
    if (config.Routes) {
      for (const RouteItem& item : *config.Routes) present = present || item.Route == route;
    }
    // A new route is added switched off: both thresholds and the block are 0 and Enabled is false.
    // Only the 60-minute window is preset, so discovering a route raises no alarm until someone
    // configures it.
    if (!present) append(config.Routes, RouteItem{route, 0, 0, kDefaultLastMinutes, 0, false});
  }
}

// Makes sure each day from 1 to 7 has a window. A document with items for days 2 and 3 only gets
// 1, 4, 5, 6 and 7, each from minute 0 to 1439, the whole day because the end is inclusive. A day
// with several windows, or a short one, is left alone.
void mergeOpenHours(AlertConfig& config) {
  for (std::int64_t day = 1; day <= 7; ++day) {
    bool present = false;
    if (config.OpenHours) {
      for (const OpenItem& item : *config.OpenHours) present = present || item.Day == day;
    }
    if (!present) append(config.OpenHours, OpenItem{day, 0, kLastMinuteOfDay});
  }
}

// Takes no lock itself, so for the shared document the caller must hold the mutex, as the members
// of SharedAlertConfig do.
Status saveAlertConfig(const AlertConfig& config, const std::string& confFile) {
  // The whole text is built before the file is touched, so an encoding failure leaves the disk
  // unchanged.
  auto text = encodeAlertConfig(config);
  if (!text) {
    log::printf("[!] %s: %s", "Error", text.error().text.c_str());
    return tl::unexpected(text.error());
  }
  if (Status written = writeFileDurably(confFile, *text, 0644); !written) {
    log::printf("[!] %s: %s", "Error", written.error().text.c_str());
    return written;
  }
  return {};
}

AlertConfig LoadConfiguration(const std::string& confFile, const HostPaths& paths, const std::string& mountTable) {
  struct stat st {};
  // Only a file that does not exist gets the defaults. With any other stat error, such as a denied
  // directory, the file may well be there, and writing defaults could replace real settings. errno
  // has a meaning only after the call failed, hence the order of the two tests.
  if (::stat(confFile.c_str(), &st) != 0 && errno == ENOENT) {
    AlertConfig defaults = defaultAlertConfig(getRegisterEmail(paths), stats::getDiskPartitions(mountTable));
    (void)saveAlertConfig(defaults, confFile);  // a failure is logged; the read below then fails too
  }
  // The defaults just saved are read back as well, so a first start and a later one take the same
  // path through the decoder.
  auto text = readWholeFile(confFile);
  if (!text) {
    log::line(text.error().text);
    return {};
  }
  auto config = decodeAlertConfig(*text);
  return config ? std::move(*config) : AlertConfig{};
}

void SharedAlertConfig::reset(AlertConfig config, std::string confFile) {
  std::lock_guard lock(mutex_);
  myconfig_ = std::move(config);
  confFile_ = std::move(confFile);
}

// Hands out a full copy, so a check can work through the lists for as long as it needs without
// holding up writers.
AlertConfig SharedAlertConfig::copy() const {
  std::lock_guard lock(mutex_);
  return myconfig_;
}

BackupItem SharedAlertConfig::backupCopy() const {
  std::lock_guard lock(mutex_);
  return myconfig_.Backup;
}

void SharedAlertConfig::addPartitionsToConfig(const std::vector<std::string>& partitions) {
  std::lock_guard lock(mutex_);
  mergePartitions(myconfig_, partitions);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::addRoutesToConfig(const std::vector<std::string>& routes) {
  std::lock_guard lock(mutex_);
  mergeRoutes(myconfig_, routes);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::addOpenHoursToConfig() {
  std::lock_guard lock(mutex_);
  mergeOpenHours(myconfig_);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::mergeAtStartup(const std::vector<std::string>& partitions,
                                       const std::vector<std::string>& routes) {
  std::lock_guard lock(mutex_);
  const AlertConfig loaded = myconfig_;
  mergePartitions(myconfig_, partitions);
  mergeRoutes(myconfig_, routes);
  mergeOpenHours(myconfig_);
  if (myconfig_ != loaded) (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

bool SharedAlertConfig::replaceAlertConfig(std::string_view text, const std::vector<std::string>& partitions,
                                           const std::function<void(const std::string&)>& forgetDiskAlarm) {
  auto fresh = decodeAlertConfig(text);
  if (!fresh) return false;
  std::lock_guard lock(mutex_);
  fresh->Backup = myconfig_.Backup;
  myconfig_ = std::move(*fresh);
  if (forgetDiskAlarm) {
    for (const std::string& mount : partitions) forgetDiskAlarm(mount);
  }
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
  return true;
}

bool SharedAlertConfig::replaceBackup(std::string_view text) {
  auto backup = decodeBackupItem(text);
  if (!backup) return false;
  std::lock_guard lock(mutex_);
  // The item is replaced as a whole, not merged field by field with the old one.
  myconfig_.Backup = std::move(*backup);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
  return true;
}

void SharedAlertConfig::saveAlertConfig() {
  std::lock_guard lock(mutex_);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

// Encodes under the lock rather than from a copy, so no writer can change a list while it is being
// walked.
Result<std::string> SharedAlertConfig::encode() const {
  std::lock_guard lock(mutex_);
  return encodeAlertConfig(myconfig_);
}

Result<std::string> SharedAlertConfig::encodeBackup() const {
  std::lock_guard lock(mutex_);
  return encodeBackupItem(myconfig_.Backup);
}

}  // namespace quorvel::alarms
