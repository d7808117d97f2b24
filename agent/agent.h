// The running agent: one object, created once by runAgent and never freed (the process ends
// only by exiting). Its members are declared in start-up order; the constructor runs the
// numbered start-up steps and run() the last two. A part that can be made before the steps
// run is a plain member; one that needs what an earlier step did is made at its step, and
// says why. The tasks it starts are its own threads; none is ever joined, for the object is
// never destroyed and endAgent exits without running destructors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/alarms/alarm_cycle.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/route_guard.h"
#include "agent/backup/backup_runner.h"
#include "agent/control/agent_control.h"
#include "agent/core/broker.h"
#include "agent/core/broker_settings.h"
#include "agent/core/expiring_cache.h"
#include "agent/core/outbox.h"
#include "agent/stats/metric_store.h"
#include "agent/core/scheduler.h"
#include "agent/core/service_notifier.h"
#include "agent/requests.h"
#include "agent/stats/sampler.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/mysql.h"
#include "common/process.h"
#include "common/result.h"

namespace quorvel::agent {

// How often the database watcher pings the PBX database.
inline constexpr std::chrono::seconds kMysqlWatchPeriod{10};

// The database watcher: pings at once and then every kMysqlWatchPeriod until `stop` is
// requested (the agent never requests it), logging " [!] MySQL ping failed: " and the error
// text for each failed ping. It only reports: the pool re-opens connections by itself.
void mysqlReconnect(const Clock& clock, const std::function<Status()>& ping, std::stop_token stop);

// The connection watcher's task: waits until the broker link ends, tells the service manager
// why, then ends the process (Fatal::kBrokerLost or kRequestStreamEnded). A request stream
// that ends while the connection stays up ends it too: with its auto-delete queue gone nobody
// could reach the agent again. There is no reconnection: the service manager restarts us.
[[noreturn]] void watchConnection(core::Broker& broker, const core::ServiceNotifier& notifier);

// The status shown while connecting: the broker's host and port ("[host]:port" for an IPv6
// address), never its account.
std::string connectingStatus(const std::string& host, int port);

// The CPU sampler's task: samples for the life of the process; a failed reading ends it
// (Fatal::kCpuReading).
[[noreturn]] void sampleCpu(stats::CpuSampler& sampler);

class Agent {
 public:
  // Start-up from the command line to the request task (steps 1.-16.); a fatal failure ends
  // the process. The tasks it starts hold `this`, so the object must never move or go away.
  Agent(const Clock& clock, int argc, char** argv);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Steps 17.-18.: ready, then the scheduler on the calling task for the life of the process.
  [[noreturn]] void run();

 private:
  // What the command table acts on.
  RequestContext requestContext();

  const Clock& clock_;
  const HostPaths paths_;
  const std::string brokerSettingsFile_ = core::kBrokerSettingsFile;
  const std::string scriptDir_ = "/usr/libexec/quorvel/";  // administrator scripts run by "cmd"
  SystemProcessRunner runner_;
  core::Scheduler scheduler_;  // jobs added from step 6 on, run from step 18

  // Before option parsing (made by their factories, which fail only when memory runs out).
  const std::unique_ptr<core::ExpiringCache> diskCache_;     // 12 h entries, purged every 24 h
  const std::unique_ptr<core::ExpiringCache> trafficCache_;  // 6 h entries, purged every 12 h
  // 1.
  const bool debug_;  // -debug: request bodies and route queries are traced
  // 2.
  const std::unique_ptr<stats::MetricStore> loadStore_;
  const std::unique_ptr<stats::MetricStore> cpuStore_;
  const std::unique_ptr<stats::MetricStore> memStore_;
  const std::unique_ptr<stats::MetricStore> asteriskStore_;
  const Result<core::BrokerSettings> brokerSettingsRead_;  // the file as read; a failure is reported at step 7
  const core::BrokerSettings settings_;                    // its values, or the defaults
  std::unique_ptr<core::Outbox> outbox_;                   // events until the broker confirms them
  // 3.-5.
  std::optional<DbPool> db_;  // deferred: opened once an earlier run's backup leftovers are gone
  std::jthread dbWatch_;
  // 6.
  alarms::SharedAlertConfig myconfig_;
  // Deferred, each of them: they need the database pool.
  std::optional<alarms::SqlRouteCounts> routeCounts_;
  std::optional<alarms::TrunkBlocker> trunkBlocker_;
  std::optional<alarms::RouteGuard> routeGuard_;
  std::optional<control::AgentControl> control_;  // quorvelctl's socket, served from here on
  // 7. The notifier tells the service manager what the agent does from here on.
  const core::ServiceNotifier notifier_;
  std::unique_ptr<core::Broker> broker_;  // deferred: a failed connection ends the process
  // 8.
  std::jthread brokerWatch_;
  // 9.-13.
  std::string serverId_;
  std::string queue_;
  std::optional<backup::BackupRunner> backup_;  // deferred: publishes on the broker channel
  // 14.
  stats::CpuSampler cpuSampler_;
  std::jthread cpuSampling_;
  // 15.
  stats::StatsCollector collector_;
  // Deferred: its clock anchor is taken here. Loaded by the alarm cycle before its first run.
  std::optional<alarms::CheckStateFile> checkState_;
  std::optional<alarms::AlarmCycle> alarmCycle_;  // deferred: records its cycles on the broker channel
  // 16.
  std::jthread requests_;
};

// Runs the agent from its command line to its steady state; never returns normally.
int runAgent(int argc, char** argv);

}  // namespace quorvel::agent
