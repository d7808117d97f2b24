// Start-up of the agent, from the command line to its steady state. The numbered steps
// below run in this order; a failure in any broker step or in opening a store ends the
// process with status 1 at once.
#include "agent/agent.h"

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "agent/agent_state.h"
#include "agent/alarms/alarm_cycle.h"
#include "agent/alarms/route_guard.h"
#include "agent/backup/run_record.h"
#include "agent/core/broker_settings.h"
#include "agent/requests.h"
#include "agent/stats/sampler.h"
#include "agent/core/server_id.h"
#include "agent/core/service_notifier.h"
#include "common/host_settings.h"
#include "common/options.h"
#include "common/log.h"

namespace quorvel::agent {

using namespace core;  // NOLINT: the runtime this file assembles
namespace {

[[noreturn]] void fatal(const char* description, const std::string& error) {
  log::printf(" [!] %s: %s", description, error.c_str());
  exitProcess(1);
}

template <typename T>
T orFatal(Result<T> result, const char* description) {
  if (!result) fatal(description, result.error().text);
  return std::move(*result);
}

void orFatal(Status status, const char* description) {
  if (!status) fatal(description, status.error().text);
}

// -debug, -debug=true|false and the two-dash forms; -h, -help and anything else print the
// usage on standard error and end with status 2 before anything is opened.
bool parseDebugOption(int argc, char** argv) {
  static const OptionTable kOptions = {{"debug", OptionKind::kSwitch, "Enable debug mode", {}}};
  auto parsed = parseCommandLine(kOptions, argc, argv, std::cerr);
  if (!parsed) {
    std::cerr.flush();
    exitProcess(parsed.error().status);
  }
  return parsed->isSet("debug");
}

}  // namespace

void mysqlReconnect(const Clock& clock, const std::function<Status()>& ping, std::stop_token stop) {
  do {
    if (Status alive = ping(); !alive) log::line(" [!] MySQL ping failed: " + alive.error().text);
  } while (clock.sleepFor(kMysqlWatchPeriod, stop));
}

int runAgent(int argc, char** argv) {
  // One malloc arena for every task: the agent's tasks mostly sleep and seldom allocate at the
  // same moment, and an arena per task keeps memory one task freed out of another's reach.
  ::mallopt(M_ARENA_MAX, 1);

  // librabbitmq does not block SIGPIPE on TLS sockets; a broker that goes away must show
  // up as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  static RealClock clock;
  static AgentState state(clock);

  // Process-wide caches and maps exist before option parsing.
  state.diskCache = orFatal(ExpiringCache::create(clock, kDiskCacheLifetime, kDiskCachePurgeEvery), "Out of Memory");
  state.trafficCache =
      orFatal(ExpiringCache::create(clock, kTrafficCacheLifetime, kTrafficCachePurgeEvery), "Out of Memory");

  // 1. Command line.
  state.debug = parseDebugOption(argc, argv);

  // 2. The four metric stores.
  state.loadStore = orFatal(stats::MetricStore::create(clock), "Out of Memory");
  state.cpuStore = orFatal(stats::MetricStore::create(clock), "Out of Memory");
  state.memStore = orFatal(stats::MetricStore::create(clock), "Out of Memory");
  state.asteriskStore = orFatal(stats::MetricStore::create(clock), "Out of Memory");

  // The broker settings also name the configuration file of step 6; a missing file is
  // reported when step 7 needs it.
  auto settings = readBrokerSettings(state.brokerSettingsFile);
  if (settings) state.settings = *settings;

  // What a backup run or a download of an earlier process left behind when it ended.
  backup::removeBackupLeftovers(state.paths);

  // 3.-5. PBX database password, pool (no connection yet) and its watcher.
  MysqlConfig database;
  database.host = "127.0.0.1";
  database.user = "root";
  database.password = getMysqlPassword(state.paths);
  database.database = "asterisk";
  state.db = std::make_unique<DbPool>(std::move(database));
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "db watch");
    mysqlReconnect(clock, [] { return state.db->ping(); }, std::stop_token());
  }).detach();

  // 6. The alert configuration, brought up to date with what the host has now.
  state.myconfig.reset(alarms::LoadConfiguration(state.settings.conf_file, state.paths), state.settings.conf_file);
  // The file is written once, and only when the merges added something: each save costs two
  // fsync calls.
  state.myconfig.mergeAtStartup(alarms::getOutboundRoutes(*state.db));

  // Trunks that a previous run blocked: those whose block is over get their limit back at the
  // scheduler's first wake (once the agent serves, before the first alarm cycle), the others
  // when it ends, and their routes stay unexamined until then.
  static alarms::RouteGuard routeGuard(alarms::RouteGuardDeps{
      *state.db, *state.runner, clock, *state.trafficCache,
      [](Clock::Duration delay, std::function<void()> job) {
        state.scheduler.scheduleAfter(delay, std::move(job), "enableTrunk");
      },
      alarms::kTrunkBlocksFile, kAsteriskCli, state.debug});
  routeGuard.restoreAtStartup();

  // 7. Broker connection.
  Result<amqp::AmqpEndpoint> endpoint = settings ? brokerEndpoint(*settings) : tl::unexpected(settings.error());
  if (!endpoint) fatal("Failed to connect to Quorvel Messaging Network", endpoint.error().text);
  state.broker = orFatal(Broker::connect(*endpoint), "Failed to connect to Quorvel Messaging Network");

  // 8. Connection watcher.
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "broker watch");
    watchConnection(*state.broker);
  }).detach();

  // 9.-13. Channel, server id, queue, exchange, consumer.
  orFatal(state.broker->openChannel(), "Failed to open a channel");
  state.serverId = getHost(state.paths);
  log::line(" [*] Host: " + state.serverId);
  std::string queue = orFatal(state.broker->declareQueue("rpc_" + state.serverId), "Failed to declare a queue");
  orFatal(state.broker->declareExchange(), "Failed to declare an exchnage");
  orFatal(state.broker->consume(queue), "Failed to register a consumer");
  state.backup = std::make_unique<backup::BackupRunner>(*state.broker, clock, *state.runner, state.paths,
                                                        state.serverId, [] { return backupSchedule(state.myconfig); });

  // 14. The CPU sampler: its first reading now, then one every 5 s.
  static stats::CpuSampler cpuSampler(clock, *state.cpuStore);
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "cpu sampler");
    cpuSampler.run(std::stop_token());
  }).detach();

  // 15. The periodic jobs, in this order. The backup check keeps the components of this
  // moment until a restart.
  static stats::StatsCollector collector(clock, *state.runner, *state.loadStore, *state.memStore,
                                         *state.asteriskStore);
  state.scheduler.schedulePeriodic(stats::kSampleEvery, [] { collector.collectStats(); }, "collectStats");
  static alarms::AlarmCycle alarmCycle(alarms::AlarmCycleDeps{
      *state.broker, state.myconfig, clock, *state.runner, *state.diskCache, routeGuard, state.serverId, alarms::kAuditLog, {}});
  state.scheduler.schedulePeriodic(alarms::kAlarmInterval, [] { alarmCycle.checkAlarms(); }, "checkAlarms");
  state.scheduler.schedulePeriodic(
      std::chrono::seconds(60),
      [components = state.myconfig.backupCopy().Components] { state.backup->checkBackup(components); },
      "checkBackup");

  // 16. The request task.
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "requests");
    serveRequests(state);
  }).detach();

  // 17.-18. Ready; the scheduler runs on this task for the life of the process. Under
  // systemd (Type=notify, WatchdogSec=) the service manager hears of it, and the scheduler's
  // loop feeds the watchdog at twice its rate, so a job that hangs gets the agent restarted.
  log::line(" [*] Awaiting requests");
  static const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  if (auto period = notifier.watchdogPeriod()) {
    state.scheduler.setHeartbeat(*period / 2, [] { notifier.alive(); });
  }
  notifier.ready();
  state.scheduler.run(std::stop_token());
  exitProcess(0);
}

}  // namespace quorvel::agent
