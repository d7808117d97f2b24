// The record of the backup run in progress, and what a start-up does with it. The agent exits
// whenever the broker is lost, in the middle of a run or a download as well, and nothing else
// would ever remove what that run left in the backup directory: the plain archive (the whole
// PBX, its database included) and an encrypted archive whose link request never went out, so
// that the service will never ask for it.
//
// The record is written durably before the engine starts and again once the link request is
// published; it is dropped when the run ends. Downloads need no record: their temporary files
// are the agent's own by name.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "agent/core/outbox.h"
#include "common/host_paths.h"
#include "common/result.h"

namespace quorvel::backup {

inline constexpr const char* kRunRecordName = "backup-run.json";  // in HostPaths::stateDir

struct RunRecord {
  std::string archive;     // the run's plain archive, "<YYYYMMDDhhmmss>.tar"
  bool announced = false;  // the link request for "<archive>.aes256" was published

  bool operator==(const RunRecord&) const = default;
};

// Pure: the record's JSON text and back. Decoding fails on anything but the form written,
// and on an archive that is not a run's archive name.
std::string encodeRunRecord(const RunRecord& record);
Result<RunRecord> decodeRunRecord(std::string_view text);

// Writes the record durably (mode 0600), creating the state directory (mode 0700) when needed.
Status saveRunRecord(const HostPaths& paths, const RunRecord& record);
// Removes the record; a missing one is no error.
void dropRunRecord(const HostPaths& paths);

// Start-up, before any run or download: removes the recorded run's plain archive, its
// encrypted archive when it was not announced, and every download temporary file, each
// logged; then drops the record. Nothing else in the backup directory is touched, and links
// there are removed, never followed. Returns the names of the encrypted archives it removed.
std::vector<std::string> removeBackupLeftovers(const HostPaths& paths);

// Start-up, after removeBackupLeftovers: the link requests still waiting in the outbox for the
// encrypted archives it removed leave it, each logged. The run had published the request but
// ended before it recorded so; the service could only ask for a file that is gone.
void dropLinkRequestsFor(core::Outbox& outbox, const std::vector<std::string>& removedArchives);

}  // namespace quorvel::backup
