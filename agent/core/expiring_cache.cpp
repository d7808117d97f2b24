// One mutex over an ordered map. The caches hold one entry per partition or route that has
// alarmed lately (a handful) and are touched a few times per 30-second alarm cycle, so a
// plain mutex costs nothing worth a reader-writer lock. Expiry is judged in monotonic time
// on every read, so the purge only frees memory and never changes what a caller sees; it is
// done by the first set() after each purge period instead of by a task that would wake twice
// a day for nothing. Entries arrive only through set(), so the cache never holds more than
// its live entries plus those that expired since the last write.
#include "agent/core/expiring_cache.h"

#include <new>

namespace quorvel::core {

Result<std::unique_ptr<ExpiringCache>> ExpiringCache::create(const Clock& clock, Duration defaultLifetime,
                                                             Duration purgeEvery) {
  try {
    return std::unique_ptr<ExpiringCache>(new ExpiringCache(clock, defaultLifetime, purgeEvery));
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate memory");
  }
}

ExpiringCache::ExpiringCache(const Clock& clock, Duration defaultLifetime, Duration purgeEvery)
    : clock_(clock),
      defaultLifetime_(defaultLifetime),
      purgeEvery_(purgeEvery),
      nextPurge_(clock.monotonicTime() + purgeEvery) {}

ExpiringCache::~ExpiringCache() = default;

void ExpiringCache::set(std::string key, std::string value) {
  set(std::move(key), std::move(value), defaultLifetime_);
}

void ExpiringCache::set(std::string key, std::string value, Duration lifetime) {
  const Clock::MonoTime now = clock_.monotonicTime();
  Entry entry{std::move(value), now + lifetime};
  std::lock_guard lock(mutex_);
  if (now >= nextPurge_) {
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
    nextPurge_ = now + purgeEvery_;
  }
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<std::string> ExpiringCache::get(std::string_view key) const {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void ExpiringCache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::vector<std::pair<std::string, std::string>> ExpiringCache::items() const {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::vector<std::pair<std::string, std::string>> live;
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (now < entry.expires) live.emplace_back(key, entry.value);
  }
  return live;
}

std::vector<std::string> ExpiringCache::keys() const {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::vector<std::string> live;
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (now < entry.expires) live.push_back(key);
  }
  return live;
}

std::size_t ExpiringCache::purgeExpired() {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
}

std::size_t ExpiringCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorvel::core
