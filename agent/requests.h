// The request task: takes requests from the delivery stream one at a time, answers each
// with exactly one reply carrying its correlation id, and acknowledges it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/process.h"

namespace quorvel {
class DbPool;
}
namespace quorvel::alarms {
class SharedAlertConfig;
}
namespace quorvel::backup {
class BackupRunner;
}
namespace quorvel::core {
class Broker;
class ExpiringCache;
}  // namespace quorvel::core
namespace quorvel::stats {
class MetricStore;
}

namespace quorvel::agent {

// What the command table acts on: the parts of the running agent that handleRequest uses.
struct RequestContext {
  ProcessRunner& runner;                 // scripts and process states
  const Clock& clock;
  const std::vector<std::string>& urls;  // address-echo services; empty: the built-in list
  const std::string& scriptDir;          // administrator scripts run by "cmd"
  alarms::SharedAlertConfig& myconfig;
  core::ExpiringCache& diskCache;        // a new alert configuration forgets its disk alarms here
  DbPool& db;                            // the PBX database, for its outbound routes
  const stats::MetricStore& memStore;
  const stats::MetricStore& cpuStore;
  const stats::MetricStore& asteriskStore;
  const stats::MetricStore& loadStore;
  backup::BackupRunner& backup;
  std::function<void()> diskAlarmsForgotten = {};  // after diskCache lost entries: the check state file follows
};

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

// The reply text for one request body; runs the command it names.
std::string handleRequest(const RequestContext& context, const std::string& body);

// At most this many bytes of a refused request's command word are logged.
inline constexpr size_t kRefusedWordMax = 32;

// The line logged for a request refused because its user_id (empty: none) is not the
// service's: the user_id and the command word (the body's first field, cut at
// kRefusedWordMax bytes), never the arguments.
std::string refusedRequestLine(std::string_view userId, std::string_view body);

// The line logged for a request that the broker dead-lettered into our queue: the queue it
// names as the origin (empty: none named) and the command word as refusedRequestLine cuts it,
// never the arguments.
std::string deadLetteredRequestLine(std::string_view queue, std::string_view body);

// Returns when the delivery stream ends (channel or connection closed). A request that the
// broker dead-lettered into our queue is acknowledged and logged, and neither run nor
// answered; so, with `serviceUser` set, is a request whose user_id is not exactly that name.
// With `debug`, each request body that is served is logged.
void serveRequests(core::Broker& broker, const RequestContext& context, const std::string& serviceUser,
                   bool debug);

}  // namespace quorvel::agent
