// The entry table under the agent's caches (ExpiringCache) and metric stores
// (stats::MetricStore): text values under text keys in ascending key order, each live until
// its own deadline in monotonic time. Expired entries are never seen; a set() purges them
// once the purge period has passed since the last purge, so the map needs no task of its own
// and never holds more than its live entries plus those that expired since the last write.
//
// Not thread-safe: each owner locks around it with the lock its readers need.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/result.h"

namespace quorvel::core {

class ExpiringMap {
 public:
  using Duration = Clock::Duration;

  // An empty map whose first purge falls due `purgeEvery` from now.
  ExpiringMap(const Clock& clock, Duration purgeEvery);

  // Stores `value` under `key` for `lifetime` from now, replacing any entry with that key,
  // after purging the expired entries when `purgeEvery` has passed since the last purge. An
  // entry is live while less than its lifetime has passed; a lifetime of zero or less stores
  // nothing that can be seen.
  void set(std::string key, std::string value, Duration lifetime) {
    set(std::move(key), std::move(value), lifetime, lifetime);
  }
  // The same for an entry set for `lifetime` of which `left` is still to run (one carried over
  // from an earlier run of the agent).
  void set(std::string key, std::string value, Duration lifetime, Duration left);

  // The value of a live entry; nothing when the key is absent or its entry has expired,
  // whether or not a purge has removed it yet.
  std::optional<std::string> get(std::string_view key) const;

  // Forgets `key`; nothing happens when it is absent.
  void remove(std::string_view key);

  // Calls `visit(key, value)` for every live entry, in ascending key order.
  template <typename Visit>
  void forEachLive(Visit&& visit) const {
    const Clock::MonoTime now = clock_.monotonicTime();
    for (const auto& [key, entry] : entries_) {
      if (now < entry.expires) visit(key, entry.value);
    }
  }

  // Calls `visit(key, value, expires, lifetime)` for every live entry, in ascending key order:
  // its end in monotonic time and the lifetime it was set for.
  template <typename Visit>
  void forEachLiveEntry(Visit&& visit) const {
    const Clock::MonoTime now = clock_.monotonicTime();
    for (const auto& [key, entry] : entries_) {
      if (now < entry.expires) visit(key, entry.value, entry.expires, entry.lifetime);
    }
  }

  // Removes the expired entries and returns how many.
  std::size_t purgeExpired();

  // Entries held, expired ones not yet purged included.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string value;
    Clock::MonoTime expires;  // live while now < expires
    Duration lifetime;        // what it was set for
  };

  std::size_t purgeExpiredAt(Clock::MonoTime now);

  const Clock& clock_;
  const Duration purgeEvery_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock::MonoTime nextPurge_;
};

// What the owners' create() does: `make()` returns a new T, and the only failure is running
// out of memory.
template <typename T, typename Make>
Result<std::unique_ptr<T>> allocate(Make make) {
  try {
    return std::unique_ptr<T>(make());
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate memory");
  }
}

}  // namespace quorvel::core
