// The request task: takes requests from the delivery stream one at a time, answers each
// with exactly one reply carrying its correlation id, and acknowledges it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"

namespace quorvel::agent {

// The rows of the command table, in the order they are tested.
enum class Command {
  kCmd,              // begins with "cmd"
  kGetTz,            // equals "gettz"
  kGetIp,            // equals "getip"
  kStartBackup,      // begins with "startbackup"
  kDownloadBackup,   // begins with "downloadbackup"
  kBackupLink,       // begins with "backuplink"
  kPutBackupConfig,  // begins with "putbackupconfig"
  kPutAlertConfig,   // begins with "putalertconfig"
  kGetBackupConfig,  // equals "getbackupconfig"
  kGetAlertConfig,   // equals "getalertconfig"
  kCsvGetRam,        // begins with "csvgetram"
  kCsvGetCpu,        // begins with "csvgetcpu"
  kCsvGetAsterisk,   // begins with "csvgetasterisk"
  kCsvGetLoad,       // begins with "csvgetload"
  kGetDisk,          // begins with "getdisk"
  kProcessState,     // anything else: the whole body is a process name
};

// The first row whose test the raw body passes.
Command matchCommand(std::string_view body);

// The body split at runs of white space, leading and trailing white space dropped.
std::vector<std::string> splitFields(std::string_view body);

// The schedule fields of myconfig's backup element, read under its lock.
backup::Schedule backupSchedule(const alarms::SharedAlertConfig& myconfig);

// The reply text for one request body; runs the command it names.
std::string handleRequest(AgentState& state, const std::string& body);

// Returns when the delivery stream ends (channel or connection closed).
void serveRequests(AgentState& state);

}  // namespace quorvel::agent
