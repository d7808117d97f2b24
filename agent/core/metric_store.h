// MetricStore: short-lived text readings in memory, one entry per key, each with its own
// lifetime. One writer or many readers at a time; nothing is ever written to disk. Expired
// entries are never listed and are swept out by the writes themselves, so a store has no task
// of its own and costs nothing while the agent is idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace quorvel::core {

// How long a reading stays in a metric store.
inline constexpr std::chrono::seconds kMetricLifetime{300};

// The key of a reading taken at `time`: its Unix second in decimal, no sign, no leading zeros.
//
// Stores list their entries in ascending text order of key. For decimal numbers that is
// numeric order only between keys of equal length; every Unix second from 2001-09-09 to
// 2286-11-20 has ten digits, so for the agent's keys text order is time order.
std::string metricKey(Clock::WallTime time);

class MetricStore {
 public:
  using Duration = Clock::Duration;
  using Visitor = std::function<void(std::string_view key, std::string_view value)>;

  // An empty store whose writes sweep out the expired entries, at most once per `sweepEvery`.
  // Fails only when memory runs out.
  static Result<std::unique_ptr<MetricStore>> create(const Clock& clock,
                                                     Duration sweepEvery = std::chrono::seconds(1));

  MetricStore(const MetricStore&) = delete;
  MetricStore& operator=(const MetricStore&) = delete;
  ~MetricStore();

  // Stores `value` under `key` for `lifetime` from now, replacing any entry with that key,
  // and sweeps when `sweepEvery` has passed since the last sweep. An entry is live while less
  // than its lifetime has passed; a lifetime of zero or less stores nothing that can be seen.
  void put(std::string key, std::string value, Duration lifetime);

  // Calls `visitor` for every live entry in ascending key order, all inside one read
  // transaction: no entry is written or swept meanwhile. The visitor must not call back
  // into this store.
  void visit(const Visitor& visitor) const;

  // Removes the expired entries and returns how many.
  std::size_t sweep();

  // Entries held, expired ones not yet swept included.
  std::size_t size() const;

 private:
  struct Entry {
    std::string value;
    Clock::MonoTime expires;  // live while now < expires
  };

  MetricStore(const Clock& clock, Duration sweepEvery);

  const Clock& clock_;
  const Duration sweepEvery_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
  Clock::MonoTime nextSweep_;                          // guarded by mutex_
};

}  // namespace quorvel::core
