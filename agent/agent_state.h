// The agent's process-wide state: created once at start-up, handed to tasks by reference,
// never freed (the process ends only by exiting).
#pragma once

#include <memory>
#include <string>

#include "agent/alarms/alert_config.h"
#include "agent/backup/backup_runner.h"
#include "agent/core/broker.h"
#include "agent/core/broker_settings.h"
#include "agent/core/expiring_cache.h"
#include "agent/core/scheduler.h"
#include "agent/stats/metric_store.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/mysql.h"
#include "common/process.h"

namespace quorvel::agent {

struct AgentState {
  explicit AgentState(const Clock& c) : clock(c), scheduler(c) {}

  const Clock& clock;
  HostPaths paths;
  std::string brokerSettingsFile = core::kBrokerSettingsFile;
  core::BrokerSettings settings;
  bool debug = false;  // -debug: request bodies and route queries are traced
  std::unique_ptr<ProcessRunner> runner = std::make_unique<SystemProcessRunner>();
  std::string scriptDir = "/usr/libexec/quorvel/";  // administrator scripts run by "cmd"

  std::unique_ptr<core::ExpiringCache> diskCache;     // 12 h entries, purged every 24 h
  std::unique_ptr<core::ExpiringCache> trafficCache;  // 6 h entries, purged every 12 h

  std::unique_ptr<stats::MetricStore> loadStore;
  std::unique_ptr<stats::MetricStore> cpuStore;
  std::unique_ptr<stats::MetricStore> memStore;
  std::unique_ptr<stats::MetricStore> asteriskStore;

  std::unique_ptr<DbPool> db;  // the PBX database: root@127.0.0.1, database "asterisk"

  alarms::SharedAlertConfig myconfig;  // the alert configuration, loaded at start-up

  std::unique_ptr<core::Broker> broker;
  std::string serverId;
  core::Scheduler scheduler;
  std::unique_ptr<backup::BackupRunner> backup;  // made once the server id is known
};

}  // namespace quorvel::agent
