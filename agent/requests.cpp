// The command table. A request body is a command word, optionally followed by arguments,
// without any envelope. Rows are tested on the raw body in table order: a "begins with" row
// takes every body that starts with its word ("cmdlist a b" is a "cmd" request, and like every
// one it runs the script named by its second field: "a", with the argument "b"), an "equals"
// row only the exact word ("gettz " with a blank is not "gettz" and falls through to the
// process-state row).
#include "agent/requests.h"

#include <array>
#include <utility>

#include "agent/alarms/alert_config.h"
#include "agent/core/process_state.h"
#include "agent/host_requests.h"
#include "agent/stats/chart_export.h"
#include "agent/stats/disk_usage.h"
#include "common/clock.h"
#include "common/hostname.h"
#include "common/log.h"

namespace quorvel::agent {

using namespace core;  // NOLINT: the runtime this file assembles
namespace {

struct Row {
  std::string_view word;
  bool exact;
  Command command;
};

constexpr std::array kTable = {
    Row{"cmd", false, Command::kCmd},
    Row{"gettz", true, Command::kGetTz},
    Row{"getip", true, Command::kGetIp},
    Row{"startbackup", false, Command::kStartBackup},
    Row{"downloadbackup", false, Command::kDownloadBackup},
    Row{"backuplink", false, Command::kBackupLink},
    Row{"putbackupconfig", false, Command::kPutBackupConfig},
    Row{"putalertconfig", false, Command::kPutAlertConfig},
    Row{"getbackupconfig", true, Command::kGetBackupConfig},
    Row{"getalertconfig", true, Command::kGetAlertConfig},
    Row{"csvgetram", false, Command::kCsvGetRam},
    Row{"csvgetcpu", false, Command::kCsvGetCpu},
    Row{"csvgetasterisk", false, Command::kCsvGetAsterisk},
    Row{"csvgetload", false, Command::kCsvGetLoad},
    Row{"getdisk", false, Command::kGetDisk},
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Command matchCommand(std::string_view body) {
  for (const Row& row : kTable) {
    if (row.exact ? body == row.word : body.starts_with(row.word)) return row.command;
  }
  return Command::kProcessState;
}

std::vector<std::string> splitFields(std::string_view body) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && isSpace(body[i])) ++i;
    size_t start = i;
    while (i < body.size() && !isSpace(body[i])) ++i;
    if (i > start) fields.emplace_back(body.substr(start, i - start));
  }
  return fields;
}

backup::Schedule backupSchedule(const alarms::SharedAlertConfig& myconfig) {
  alarms::BackupItem item = myconfig.backupCopy();
  return backup::Schedule{item.Enabled, item.DayOfWeek, item.MinuteOfDay};
}

std::string handleRequest(AgentState& state, const std::string& body) {
  Command command = matchCommand(body);
  switch (command) {
    case Command::kCmd: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      std::vector<std::string> args(fields.begin() + 2, fields.end());
      return runExternalScript(*state.runner, fields[1], args, state.scriptDir);
    }
    case Command::kGetTz:
      return std::to_string(getTimezoneOffset(state.clock.wallTime()));
    case Command::kGetIp: {
      std::string hostname = getHostname();
      return getExternalIP(state.settings.urls) + "," + hostname;
    }
    case Command::kProcessState:
      return isServiceUp(*state.runner, body) ? "UP" : "DOWN";
    case Command::kPutBackupConfig: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return alarms::putBackupConfig(state.myconfig, fields[1]);
    }
    case Command::kPutAlertConfig: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return alarms::putAlertConfig(state.myconfig, fields[1], [&state](const std::string& mount) {
        if (state.diskCache) state.diskCache->remove(mount);
      });
    }
    case Command::kGetBackupConfig:
      return alarms::getBackupConfig(state.myconfig);
    case Command::kGetAlertConfig:
      return alarms::getAlertConfig(state.myconfig, *state.db);
    case Command::kGetDisk: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return stats::getDiskUsage(fields[1], localTime(state.clock.wallTime()));
    }
    case Command::kCsvGetRam:
      return stats::getCSV(*state.memStore, stats::kRamLabels);
    case Command::kCsvGetCpu:
      return stats::getCSV(*state.cpuStore, stats::kCpuLabels);
    case Command::kCsvGetAsterisk:
      return stats::getCSV(*state.asteriskStore, stats::kAsteriskLabels);
    case Command::kCsvGetLoad:
      return stats::getCSV(*state.loadStore, stats::kLoadLabels);
    case Command::kStartBackup:
      state.backup->doBackup(state.myconfig.backupCopy().Components);
      return {};
    case Command::kDownloadBackup:
      state.backup->downloadBackupRequest(splitFields(body));
      return {};
    case Command::kBackupLink:
      state.backup->backupLink(splitFields(body));
      return {};
  }
  return {};
}

void serveRequests(AgentState& state) {
  while (auto request = state.broker->nextDelivery()) {
    if (state.debug) log::line(" [.] " + request->body);
    std::string reply = handleRequest(state, request->body);
    state.broker->publishReply(*request, std::move(reply));
    state.broker->acknowledge(*request);
  }
}

}  // namespace quorvel::agent
