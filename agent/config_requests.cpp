/*
 * Turns the configuration requests into calls on SharedAlertConfig and its results into reply
 * texts. Writes decode the Base64 first and leave the document alone when that fails; reads add
 * freshly discovered data to the document before encoding it. backupSettings passes the backup
 * element on as a plain value, so its user needs no access to the document.
 */
#include "agent/config_requests.h"

#include <utility>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/route_counts.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/mysql.h"

namespace quorvel::agent {

std::string putAlertConfig(alarms::SharedAlertConfig& myconfig, std::string_view encoded,
                           const std::function<void(const std::string&)>& forgetDiskAlarm,
                           const std::function<void()>& forgotten, const std::string& mountTable) {
  auto text = decodeBase64(encoded);
  if (!text) return {};
  if (!myconfig.replaceAlertConfig(*text, stats::getDiskPartitions(mountTable), forgetDiskAlarm)) return {};
  // Reached only after the new configuration was accepted. The check matters because calling an
  // empty std::function throws.
  if (forgotten) forgotten();
  return "ok";
}

std::string getAlertConfig(alarms::SharedAlertConfig& myconfig, DbPool& db, const std::string& mountTable) {
  // All three additions come before encode, so that the reply contains them.
  myconfig.addPartitionsToConfig(stats::getDiskPartitions(mountTable));
  myconfig.addRoutesToConfig(alarms::getOutboundRoutes(db));
  myconfig.addOpenHoursToConfig();
  auto text = myconfig.encode();
  if (!text) {
    log::printf("[!] %s: %s", "json problem", text.error().text.c_str());
    return {};
  }
  return std::move(*text);
}

std::string putBackupConfig(alarms::SharedAlertConfig& myconfig, std::string_view encoded) {
  auto text = decodeBase64(encoded);
  if (!text) return {};
  return myconfig.replaceBackup(*text) ? "ok" : "";
}

std::string getBackupConfig(const alarms::SharedAlertConfig& myconfig) {
  auto text = myconfig.encodeBackup();
  if (!text) {
    log::printf("[!] %s: %s", "json problem", text.error().text.c_str());
    return {};
  }
  return std::move(*text);
}

backup::BackupSettings backupSettings(const alarms::SharedAlertConfig& myconfig) {
  // One copy supplies both schedule and components, so they belong to the same moment even if a
  // request replaces the element meanwhile.
  alarms::BackupItem item = myconfig.backupCopy();
  return backup::BackupSettings{backup::Schedule{item.Enabled, item.DayOfWeek, item.MinuteOfDay},
                                std::move(item.Components)};
}

}  // namespace quorvel::agent
