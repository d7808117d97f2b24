// The backup subsystem's pure parts: file names of a run, the weekly schedule test and the
// two requests from the service. No I/O, so each is tested over tables of cases.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace quorvel::backup {

// The schedule fields of the configuration's backup element.
struct Schedule {
  bool Enabled = false;
  std::int64_t DayOfWeek = 0;    // 1 = Sunday ... 7 = Saturday
  std::int64_t MinuteOfDay = 0;  // hour * 60 + minute, local time
};

// What the configuration's backup element says: when the scheduled run is due and what a run
// archives.
struct BackupSettings {
  Schedule schedule;
  std::string components;  // the backup engine's component list, handed to it unchanged
};

// The archive of a run begun at `local`: "YYYYMMDDhhmmss.tar".
std::string archiveName(const std::tm& local);

// Whether `name` has the form archiveName gives: 14 digits and ".tar".
bool isArchiveName(std::string_view name);

// The start of the scheduled local minute when one began in (previous, now], however far the
// checks drift apart; only the last 8 days before `now` are looked at. Nothing when the
// schedule is disabled or its day or minute is out of range.
std::optional<Clock::WallTime> scheduledMinuteBegan(const Schedule& schedule, Clock::WallTime previous, Clock::WallTime now);

// The file of a reference "<server id>/<name>": the part after the first "/" up to the next
// "/" or the end; nothing when there is no "/" or that part is not a plain file name
// (isPlainFileName, common/files.h).
std::optional<std::string> referencedFileName(std::string_view fileRef);

// A "backuplink" request, split into fields: "backuplink", the upload address in Base64,
// the file reference.
struct BackupLink {
  enum class Verdict {
    kIgnore,       // one field: nothing is done
    kInvalidLink,  // the address is not valid Base64
    kNoFile,       // a valid address but no file reference
    kUpload,       // upload `fileRef` to `url`
  };
  Verdict verdict = Verdict::kIgnore;
  std::string url;
  std::string fileRef;
};
BackupLink parseBackupLink(const std::vector<std::string>& fields);

// A "downloadbackup" request, split into fields: "downloadbackup", the download address in
// Base64, the file name. A fault in the Base64 ends the address where the fault begins (the
// bytes decoded before it are the address). Nothing when a field is missing or the name is not
// a plain file name.
struct DownloadRequest {
  std::string url;
  std::string name;
};
std::optional<DownloadRequest> parseDownloadBackup(const std::vector<std::string>& fields);

}  // namespace quorvel::backup
