// Start-up of the agent, from the command line to its steady state. The numbered steps
// below run in this order; a failure in any broker step or in opening a store ends the
// process with status 1 at once (agent/fatal.h has every way the agent ends).
#include "agent/agent.h"

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <stop_token>
#include <thread>

#include "agent/alarms/alarm_cycle.h"
#include "agent/alarms/route_guard.h"
#include "agent/backup/run_record.h"
#include "agent/config_requests.h"
#include "agent/control/alarm_seams.h"
#include "agent/control/queries.h"
#include "agent/core/broker_settings.h"
#include "agent/requests.h"
#include "agent/stats/sampler.h"
#include "agent/core/server_id.h"
#include "agent/core/service_notifier.h"
#include "agent/fatal.h"
#include "common/host_settings.h"
#include "common/options.h"
#include "common/log.h"

namespace quorvel::agent {

using namespace core;  // NOLINT: the runtime this file assembles
namespace {

// -debug, -debug=true|false and the two-dash forms; -h, -help and anything else print the
// usage on standard error and end with status 2 before anything is opened.
bool parseDebugOption(int argc, char** argv) {
  static const OptionTable kOptions = {{"debug", OptionKind::kSwitch, "Enable debug mode", {}}};
  auto parsed = parseCommandLine(kOptions, argc, argv, std::cerr);
  if (!parsed) {
    std::cerr.flush();
    endAgent(Fatal::kBadCommandLine);
  }
  return parsed->isSet("debug");
}

}  // namespace

void watchConnection(Broker& broker, const ServiceNotifier& notifier) {
  Broker::Ending end = broker.waitEnd();
  notifier.status((end.connectionLost ? "Broker connection lost: " : "Request stream ended: ") + end.reason);
  endAgent(end.connectionLost ? Fatal::kBrokerLost : Fatal::kRequestStreamEnded, end.reason);
}

std::string connectingStatus(const std::string& host, int port) {
  return "Connecting to broker " + amqp::hostAndPort(host, port);
}

void sampleCpu(stats::CpuSampler& sampler) {
  // Never asked to stop, the sampler returns only with a failed reading.
  Status ended = sampler.run(std::stop_token());
  endAgent(Fatal::kCpuReading, ended ? std::string() : ended.error().text);
}

void mysqlReconnect(const Clock& clock, const std::function<Status()>& ping, std::stop_token stop) {
  do {
    if (Status alive = ping(); !alive) log::line(" [!] MySQL ping failed: " + alive.error().text);
  } while (clock.sleepFor(kMysqlWatchPeriod, stop));
}

Agent::Agent(const Clock& clock, int argc, char** argv)
    : clock_(clock),
      scheduler_(clock),
      // Process-wide caches and maps exist before option parsing.
      diskCache_(orEnd(ExpiringCache::create(clock_, kDiskCacheLifetime, kDiskCachePurgeEvery), Fatal::kOutOfMemory)),
      trafficCache_(
          orEnd(ExpiringCache::create(clock_, kTrafficCacheLifetime, kTrafficCachePurgeEvery), Fatal::kOutOfMemory)),
      // 1. Command line.
      debug_(parseDebugOption(argc, argv)),
      // 2. The four metric stores.
      loadStore_(orEnd(stats::MetricStore::create(clock_), Fatal::kOutOfMemory)),
      cpuStore_(orEnd(stats::MetricStore::create(clock_), Fatal::kOutOfMemory)),
      memStore_(orEnd(stats::MetricStore::create(clock_), Fatal::kOutOfMemory)),
      asteriskStore_(orEnd(stats::MetricStore::create(clock_), Fatal::kOutOfMemory)),
      // The broker settings also name the configuration file of step 6; a missing file is
      // reported when step 7 needs it.
      brokerSettingsRead_(readBrokerSettings(brokerSettingsFile_)),
      settings_(brokerSettingsRead_ ? *brokerSettingsRead_ : BrokerSettings{}),
      // Reads its environment only; it says nothing before step 7.
      notifier_(ServiceNotifier::fromEnvironment()),
      // Neither reads anything before its task (14.) or job (15.) starts.
      cpuSampler_(clock_, *cpuStore_),
      collector_(clock_, runner_, *loadStore_, *memStore_, *asteriskStore_) {
  // The events that an earlier process raised and the broker never confirmed; then what a
  // backup run or a download of that process left behind, and the link requests for the
  // archives removed with it.
  outbox_ = Outbox::open(paths_.stateDir + kOutboxName, clock_);
  backup::dropLinkRequestsFor(*outbox_, backup::removeBackupLeftovers(paths_));

  // 3.-5. PBX database password, pool (no connection yet) and its watcher.
  MysqlConfig database;
  database.host = "127.0.0.1";
  database.user = "root";
  database.password = orEnd(readMysqlPassword(paths_));
  database.database = "asterisk";
  db_.emplace(std::move(database));
  dbWatch_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "db watch");
    mysqlReconnect(clock_, [this] { return db_->ping(); }, stop);
  });

  // 6. The alert configuration, brought up to date with what the host has now.
  myconfig_.reset(alarms::LoadConfiguration(settings_.conf_file, paths_), settings_.conf_file);
  // The file is written once, and only when the merges added something: each save costs two
  // fsync calls.
  myconfig_.mergeAtStartup(stats::getDiskPartitions(), alarms::getOutboundRoutes(*db_));

  // Trunks that a previous run blocked: those whose block is over get their limit back at the
  // scheduler's first wake (once the agent serves, before the first alarm cycle), the others
  // when it ends, and their routes stay unexamined until then.
  routeCounts_.emplace(*db_, debug_);
  trunkBlocker_.emplace(alarms::TrunkBlockerDeps{
      runner_, clock_,
      [this](Clock::Duration delay, std::function<void()> job) {
        scheduler_.scheduleAfter(delay, std::move(job), "enableTrunk");
      },
      alarms::kTrunkBlocksFile, kAsteriskCli});
  routeGuard_.emplace(alarms::RouteGuardDeps{*routeCounts_, *trunkBlocker_, clock_, *trafficCache_});
  if (Status held = trunkBlocker_->holdLedger(alarms::kLedgerLockWait); !held) {
    log::printf(" [!] %s: %s", "Trunk ledger", held.error().text.c_str());
  }
  routeGuard_->restoreAtStartup();
  // quorvelctl's control socket, from here on (the agent goes on without it when it cannot be
  // made); it learns the broker, the server id and each alarm cycle as they come.
  control::ControlSeams seams;
  control::outboxSeamsOf(*outbox_, seams);
  control::agentAlarmSeams(
      [this](std::function<void()> job) { scheduler_.scheduleAfter(Clock::Duration::zero(), std::move(job), "quorvelctl"); },
      *trunkBlocker_, {}, seams);
  control_.emplace(control::AgentControlDeps{clock_, *db_, alarms::kTrunkBlocksFile, control::kControlDir, seams});
  control_->serve();

  // 7. Broker connection.
  amqp::AmqpEndpoint endpoint = orEnd(
      brokerSettingsRead_ ? brokerEndpoint(*brokerSettingsRead_) : tl::unexpected(brokerSettingsRead_.error()),
      Fatal::kBrokerConnect);
  notifier_.status(connectingStatus(endpoint.host, endpoint.port));
  control_->setBroker(control::brokerAddress(endpoint.host, endpoint.port));
  // With a service account named, our replies and events say who sent them.
  broker_ = orEnd(
      Broker::connect(endpoint, *outbox_, settings_.service_user.empty() ? std::string() : settings_.rabbit_user),
      Fatal::kBrokerConnect);

  // 8. Connection watcher.
  brokerWatch_ = std::jthread([this] {
    ::pthread_setname_np(::pthread_self(), "broker watch");
    watchConnection(*broker_, notifier_);
  });

  // 9.-13. Channel, server id, queue, exchange, consumer.
  orEnd(broker_->openChannel(), Fatal::kOpenChannel);
  serverId_ = orEnd(readServerId(paths_), Fatal::kNotRegistered);
  log::line(" [*] Host: " + serverId_);
  control_->setServerId(serverId_);
  queue_ = orEnd(broker_->declareQueue("rpc_" + serverId_), Fatal::kDeclareQueue);
  orEnd(broker_->declareExchange(), Fatal::kDeclareExchange);
  orEnd(broker_->consume(queue_), Fatal::kConsume);
  control_->setConnected(true);
  backup_.emplace(*broker_, clock_, runner_, paths_, serverId_, [this] { return backupSettings(myconfig_); });

  // 14. The CPU sampler: its first reading now, then one every 5 s.
  cpuSampling_ = std::jthread([this] {
    ::pthread_setname_np(::pthread_self(), "cpu sampler");
    sampleCpu(cpuSampler_);
  });

  // 15. The periodic jobs, in this order.
  scheduler_.schedulePeriodic(stats::kSampleEvery, [this] { collector_.collectStats(); }, "collectStats");
  checkState_.emplace(alarms::kCheckStateFile, clock_, *diskCache_, *trafficCache_);
  alarmCycle_.emplace(alarms::AlarmCycleDeps{control_->recordCycles(*broker_), myconfig_, clock_, runner_,
                                             *diskCache_, *routeGuard_, serverId_, alarms::kAuditLog, {},
                                             &*checkState_});
  scheduler_.schedulePeriodic(
      alarms::kAlarmInterval, [this] { auto recorded = control_->cycle(); alarmCycle_->checkAlarms(); }, "checkAlarms");
  scheduler_.schedulePeriodic(
      std::chrono::seconds(60),
      [this] { backup_->checkBackup(); },
      "checkBackup");

  // 16. The request task.
  requests_ = std::jthread([this, context = requestContext()] {
    ::pthread_setname_np(::pthread_self(), "requests");
    serveRequests(*broker_, context, settings_.service_user, debug_);
  });
}

RequestContext Agent::requestContext() {
  return RequestContext{runner_, clock_, settings_.urls, scriptDir_, myconfig_, *diskCache_, *db_,
                        *memStore_, *cpuStore_, *asteriskStore_, *loadStore_, *backup_,
                        [this] { checkState_->saveCaches(); }};
}

void Agent::run() {
  // 17.-18. Ready; the scheduler runs on this task for the life of the process. Under
  // systemd (Type=notify, WatchdogSec=) the service manager hears of it, and the scheduler's
  // loop feeds the watchdog at twice its rate, so a job that hangs gets the agent restarted.
  log::line(" [*] Awaiting requests");
  broker_->publishOutbox();  // what waits from an earlier run first, then the new events
  if (auto period = notifier_.watchdogPeriod()) {
    scheduler_.setHeartbeat(*period / 2, [this] { notifier_.alive(); });
  }
  notifier_.ready();
  notifier_.status("Serving queue " + queue_);
  scheduler_.run(std::stop_token());
  endAgent(Fatal::kSchedulerEnded);
}

int runAgent(int argc, char** argv) {
  // One malloc arena for every task: the agent's tasks mostly sleep and seldom allocate at the
  // same moment, and an arena per task keeps memory one task freed out of another's reach.
  ::mallopt(M_ARENA_MAX, 1);

  // librabbitmq does not block SIGPIPE on TLS sockets; a broker that goes away must show
  // up as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Under systemd standard error is the journal: failures go to it at their priority.
  log::detectJournal();

  static RealClock clock;
  // Never freed: the tasks it starts use it until the process exits.
  static Agent* const agent = new Agent(clock, argc, argv);
  agent->run();
}

}  // namespace quorvel::agent
