// MetricStore: short-lived text readings in memory, one entry per key, each with its own
// lifetime. One writer or many readers at a time; nothing is ever written to disk. It is a
// core::ExpiringMap under a reader-writer lock: expired entries are never listed and are
// purged by the writes themselves, so a store has no task of its own and costs nothing while
// the agent is idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/core/expiring_map.h"
#include "common/clock.h"
#include "common/result.h"

namespace quorvel::stats {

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

  // An empty store whose writes purge the expired entries, at most once per `purgeEvery`.
  // Fails only when memory runs out.
  static Result<std::unique_ptr<MetricStore>> create(const Clock& clock,
                                                     Duration purgeEvery = std::chrono::seconds(1));

  MetricStore(const MetricStore&) = delete;
  MetricStore& operator=(const MetricStore&) = delete;
  ~MetricStore();

  // Stores `value` under `key` for `lifetime` from now, replacing any entry with that key,
  // and purges when `purgeEvery` has passed since the last purge. An entry is live while less
  // than its lifetime has passed; a lifetime of zero or less stores nothing that can be seen.
  void set(std::string key, std::string value, Duration lifetime);

  // Calls `visitor` for every live entry in ascending key order, all inside one read
  // transaction: no entry is written or purged meanwhile. The visitor must not call back
  // into this store.
  void visit(const Visitor& visitor) const;

  // Removes the expired entries and returns how many.
  std::size_t purgeExpired();

  // Entries held, expired ones not yet purged included.
  std::size_t size() const;

 private:
  MetricStore(const Clock& clock, Duration purgeEvery);

  mutable std::shared_mutex mutex_;
  core::ExpiringMap entries_;  // guarded by mutex_
};

}  // namespace quorvel::stats
