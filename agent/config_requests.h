// The requests on the alert configuration document and the backup settings read from it.
//
// They sit in agent/, beside the command table, because they join two subsystems that do
// not know each other: alarms owns the document (SharedAlertConfig, its backup element
// included) and backup runs what that element says, taking its settings as a value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/backup/backup_requests.h"
#include "agent/stats/disk_usage.h"

namespace quorvel {
class DbPool;
}
namespace quorvel::alarms {
class SharedAlertConfig;
}

namespace quorvel::agent {

// The four configuration requests. `encoded` is the request's second field (Base64 of a JSON
// text). A new alert configuration forgets the disk alarms of every current partition
// (`forgetDiskAlarm` for each), then calls `forgotten` once, so that what keeps them across a
// restart forgets them too. The replies: "ok" when the settings were taken (also when the file could not be
// written), else empty; for the two reads the JSON text, empty when it cannot be encoded
// ("[!] json problem: ..." is logged). The partitions are those of `mountTable` and the routes
// the PBX's in `db`, both discovered here, before the document's lock is taken.
std::string putAlertConfig(alarms::SharedAlertConfig& myconfig, std::string_view encoded,
                           const std::function<void(const std::string&)>& forgetDiskAlarm,
                           const std::function<void()>& forgotten = {},
                           const std::string& mountTable = stats::kMountTable);
std::string getAlertConfig(alarms::SharedAlertConfig& myconfig, DbPool& db,
                           const std::string& mountTable = stats::kMountTable);
std::string putBackupConfig(alarms::SharedAlertConfig& myconfig, std::string_view encoded);
std::string getBackupConfig(const alarms::SharedAlertConfig& myconfig);

// myconfig's backup element as it is now (schedule and components), read under its lock.
backup::BackupSettings backupSettings(const alarms::SharedAlertConfig& myconfig);

}  // namespace quorvel::agent
