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
#include "agent/backup/backup_runner.h"
#include "agent/config_requests.h"
#include "agent/core/broker.h"
#include "agent/core/expiring_cache.h"
#include "agent/core/process_state.h"
#include "agent/host_requests.h"
#include "agent/stats/metric_store.h"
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

// No word here begins with another row's word, so the order does not change a result yet. A new
// word that extends a "begins with" word must stand above it: "cmdstatus" placed after "cmd" would
// never match.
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

// Compares with six fixed characters, so unlike std::isspace it depends on no locale and accepts
// negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The body's first field, cut at kRefusedWordMax bytes and then marked "...".
std::string commandWord(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  size_t end = start;
  while (end < body.size() && !isSpace(body[end]) && end - start < kRefusedWordMax) ++end;
  std::string word(body.substr(start, end - start));
  if (end < body.size() && !isSpace(body[end])) word += "...";
  return word;
}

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
    // After trailing white space the last pass finds start at the end of the body and adds
    // nothing: "getdisk / " gives "getdisk" and "/".
    if (i > start) fields.emplace_back(body.substr(start, i - start));
  }
  return fields;
}

std::string handleRequest(const RequestContext& context, const std::string& body) {
  Command command = matchCommand(body);
  switch (command) {
    case Command::kCmd: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      std::vector<std::string> args(fields.begin() + 2, fields.end());
      return runExternalScript(context.runner, fields[1], args, context.scriptDir);
    }
    case Command::kGetTz:
      return std::to_string(getTimezoneOffset(context.clock.wallTime()));
    case Command::kGetIp: {
      std::string hostname = getHostname();
      return getExternalIP(context.urls) + "," + hostname;
    }
    case Command::kProcessState:
      return isServiceUp(context.runner, body) ? "UP" : "DOWN";
    case Command::kPutBackupConfig: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return putBackupConfig(context.myconfig, fields[1]);
    }
    case Command::kPutAlertConfig: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return putAlertConfig(
          context.myconfig, fields[1], [&context](const std::string& mount) { context.diskCache.remove(mount); },
          context.diskAlarmsForgotten);
    }
    case Command::kGetBackupConfig:
      return getBackupConfig(context.myconfig);
    case Command::kGetAlertConfig:
      return getAlertConfig(context.myconfig, context.db);
    case Command::kGetDisk: {
      std::vector<std::string> fields = splitFields(body);
      if (fields.size() < 2) return {};
      return stats::getDiskUsage(fields[1], localTime(context.clock.wallTime()));
    }
    case Command::kCsvGetRam:
      return stats::getCSV(context.memStore, stats::kRamLabels);
    case Command::kCsvGetCpu:
      return stats::getCSV(context.cpuStore, stats::kCpuLabels);
    case Command::kCsvGetAsterisk:
      return stats::getCSV(context.asteriskStore, stats::kAsteriskLabels);
    case Command::kCsvGetLoad:
      return stats::getCSV(context.loadStore, stats::kLoadLabels);
    case Command::kStartBackup:
      context.backup.doBackup();
      return {};
    case Command::kDownloadBackup:
      context.backup.downloadBackupRequest(splitFields(body));
      return {};
    case Command::kBackupLink:
      context.backup.backupLink(splitFields(body));
      return {};
  }
  return {};
}

std::string refusedRequestLine(std::string_view userId, std::string_view body) {
  std::string from = userId.empty() ? std::string("no user_id") : "user_id \"" + std::string(userId) + "\"";
  return " [!] Request refused, not from the service: " + from + ", command \"" + commandWord(body) + "\"";
}

std::string deadLetteredRequestLine(std::string_view queue, std::string_view body) {
  std::string from = queue.empty() ? std::string("an unnamed queue") : "queue \"" + std::string(queue) + "\"";
  return " [!] Request refused, dead-lettered by the broker from " + from + ", command \"" + commandWord(body) +
         "\"";
}

void serveRequests(core::Broker& broker, const RequestContext& context, const std::string& serviceUser,
                   bool debug) {
  while (auto request = broker.nextDelivery()) {
    // A host account may declare its own queue so that the broker moves every message it drops
    // into ours, the service's requests to that host among them, with the service's user_id
    // still on them. Nobody sends us requests that way, so whatever comes that way is dropped
    // unanswered, with or without a service account named.
    if (request->deadLetteredFrom) {
      log::line(deadLetteredRequestLine(*request->deadLetteredFrom, request->body));
      broker.acknowledge(*request);
      continue;
    }
    // The broker vouches for user_id, so only the service's own account can name it. Another
    // host may publish here through the default exchange; its request is dropped unanswered.
    if (!serviceUser.empty() && request->userId != serviceUser) {
      log::line(refusedRequestLine(request->userId, request->body));
      broker.acknowledge(*request);
      continue;
    }
    if (debug) log::line(" [.] " + request->body);
    std::string reply = handleRequest(context, request->body);
    broker.publishReply(*request, std::move(reply));
    broker.acknowledge(*request);
  }
}

}  // namespace quorvel::agent
