// An ordered map, so that listings walk the entries in key order with no sorting. Expiry is
// judged in monotonic time on every read, so a purge only frees memory and never changes what
// a caller sees; it rides on the writes instead of on a task that would wake for nothing
// while the agent is idle.
#include "agent/core/expiring_map.h"

#include <utility>

namespace quorvel::core {

ExpiringMap::ExpiringMap(const Clock& clock, Duration purgeEvery)
    : clock_(clock), purgeEvery_(purgeEvery), nextPurge_(clock.monotonicTime() + purgeEvery) {}

void ExpiringMap::set(std::string key, std::string value, Duration lifetime, Duration left) {
  const Clock::MonoTime now = clock_.monotonicTime();
  if (now >= nextPurge_) {
    purgeExpiredAt(now);
    nextPurge_ = now + purgeEvery_;
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), now + left, lifetime});
}

std::optional<std::string> ExpiringMap::get(std::string_view key) const {
  const Clock::MonoTime now = clock_.monotonicTime();
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void ExpiringMap::remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t ExpiringMap::purgeExpired() { return purgeExpiredAt(clock_.monotonicTime()); }

std::size_t ExpiringMap::purgeExpiredAt(Clock::MonoTime now) {
  return std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
}

}  // namespace quorvel::core
