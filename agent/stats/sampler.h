// The two producers of the metric stores.
//
// CpuSampler is a task of its own: a busy percentage is the difference between two readings of
// the kernel's counters, so it keeps the previous reading and samples every 5 s, the first time
// at once (that reading is the average since boot). StatsCollector is the `collectStats` job
// the scheduler runs every 5 s: one reading each of the load averages, the memory figures and
// the Asterisk counts, all under the same Unix second.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/stats/metric_store.h"
#include "agent/stats/readings.h"
#include "common/asterisk.h"
#include "common/clock.h"
#include "common/process.h"
#include "common/result.h"

namespace quorvel::stats {

inline constexpr std::chrono::seconds kSampleEvery{5};

// Where the samplers find the kernel's figures and the Asterisk client; tests point them
// elsewhere.
struct StatsPaths {
  std::string procDir = "/proc";           // stat, loadavg, meminfo
  std::string asteriskCli = kAsteriskCli;  // started as `asteriskCli -rx <command>`
};

class CpuSampler {
 public:
  CpuSampler(const Clock& clock, MetricStore& cpuStore, std::string procDir = StatsPaths{}.procDir);

  // One reading: the first line of <procDir>/stat against the previous one, put into cpuStore
  // under the current Unix second. Fails, storing nothing, when that line cannot be read.
  Status sampleOnce();

  // Samples at once and then every kSampleEvery (after each reading) until `stop`, or until a
  // reading fails: that failure is returned. The agent cannot chart its CPU without the file,
  // so it ends itself then and its service manager restarts it.
  Status run(std::stop_token stop);

 private:
  const Clock& clock_;
  MetricStore& cpuStore_;
  const std::string statFile_;
  CpuTimes previous_;  // 0 and 0 before the first reading
};

class StatsCollector {
 public:
  StatsCollector(const Clock& clock, ProcessRunner& runner, MetricStore& loadStore,
                 MetricStore& memStore, MetricStore& asteriskStore, StatsPaths paths = {});

  // One run of the job: load averages, memory and Asterisk figures, keyed by the Unix second
  // at its start. A kernel file that cannot be read skips that one reading.
  void collectStats();

  // The value texts for memStore and asteriskStore.
  std::optional<std::string> sampleMem() const;
  std::string sampleAsterisk();

 private:
  const Clock& clock_;
  ProcessRunner& runner_;
  MetricStore& loadStore_;
  MetricStore& memStore_;
  MetricStore& asteriskStore_;
  const StatsPaths paths_;
};

}  // namespace quorvel::stats
