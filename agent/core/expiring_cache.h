// A thread-safe text cache whose entries expire: `diskCache` (12 h, purged every 24 h) and
// `trafficCache` (6 h, purged every 12 h) remember which partitions and routes have raised
// an alarm lately. Only the presence of a live entry matters to them; values are text. A cache
// is an ExpiringMap under one mutex: no task of its own, expired entries never seen, and the
// writes purge them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/expiring_map.h"
#include "common/clock.h"
#include "common/result.h"

namespace quorvel::core {

// The agent's two caches.
inline constexpr std::chrono::hours kDiskCacheLifetime{12};
inline constexpr std::chrono::hours kDiskCachePurgeEvery{24};
inline constexpr std::chrono::hours kTrafficCacheLifetime{6};
inline constexpr std::chrono::hours kTrafficCachePurgeEvery{12};

class ExpiringCache {
 public:
  using Duration = Clock::Duration;

  // A live entry as it stands: when it ends and what lifetime it was set for, so that a file
  // can carry it over a restart of the agent (alarms::CheckStateFile).
  struct Entry {
    std::string key;
    std::string value;
    Clock::MonoTime expires;  // live while the monotonic clock is before it
    Duration lifetime;

    bool operator==(const Entry&) const = default;
  };

  // An empty cache whose entries live `defaultLifetime` unless set with another lifetime;
  // a set() purges the expired entries when `purgeEvery` has passed since the last purge.
  // Fails only when memory runs out.
  static Result<std::unique_ptr<ExpiringCache>> create(const Clock& clock, Duration defaultLifetime,
                                                       Duration purgeEvery);

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;
  ~ExpiringCache();

  // Stores `value` under `key`, replacing any entry with that key, for the default lifetime
  // or for `lifetime` from now. An entry is live while less than its lifetime has passed; a
  // lifetime of zero or less stores nothing that can be seen.
  void set(std::string key, std::string value);
  void set(std::string key, std::string value, Duration lifetime);

  // Stores an entry that an earlier run of the agent set for `lifetime`, of which `left` is
  // still to run. Later listings give it with its full lifetime.
  void restore(std::string key, std::string value, Duration lifetime, Duration left);

  // The value of a live entry; nothing when the key is absent or its entry has expired,
  // whether or not a purge has removed it yet.
  std::optional<std::string> get(std::string_view key) const;

  // Forgets `key`; nothing happens when it is absent.
  void remove(std::string_view key);

  // Live entries, in ascending key order.
  std::vector<std::pair<std::string, std::string>> items() const;
  std::vector<std::string> keys() const;
  std::vector<Entry> entries() const;

  // Removes the expired entries and returns how many.
  std::size_t purgeExpired();

  // Entries held, expired ones not yet purged included.
  std::size_t size() const;

 private:
  ExpiringCache(const Clock& clock, Duration defaultLifetime, Duration purgeEvery);

  const Duration defaultLifetime_;
  mutable std::mutex mutex_;
  ExpiringMap entries_;  // guarded by mutex_
};

}  // namespace quorvel::core
