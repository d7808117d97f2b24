// One mutex over an ordered map. The caches hold one entry per partition or route that has
// alarmed lately (a handful) and are touched a few times per 30-second alarm cycle, so a
// plain mutex costs nothing worth a reader-writer lock. Expiry is judged in monotonic time
// on every read, so the purge every 12 or 24 h only frees memory and never changes what a
// caller sees.
#include "agent/core/expiring_cache.h"

#include <new>
#include <system_error>

namespace quorvel::core {

Result<std::unique_ptr<ExpiringCache>> ExpiringCache::create(const Clock& clock, Duration defaultLifetime,
                                                             Duration purgeEvery) {
  try {
    std::unique_ptr<ExpiringCache> cache(new ExpiringCache(clock, defaultLifetime));
    ExpiringCache* self = cache.get();
    cache->purger_ = std::jthread([self, purgeEvery](std::stop_token stop) {
      while (self->clock_.sleepFor(purgeEvery, stop)) self->purgeExpired();
    });
    return cache;
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate memory");
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

ExpiringCache::ExpiringCache(const Clock& clock, Duration defaultLifetime)
    : clock_(clock), defaultLifetime_(defaultLifetime) {}

ExpiringCache::~ExpiringCache() = default;

void ExpiringCache::set(std::string key, std::string value) {
  set(std::move(key), std::move(value), defaultLifetime_);
}

void ExpiringCache::set(std::string key, std::string value, Duration lifetime) {
  Entry entry{std::move(value), clock_.monotonicTime() + lifetime};
  std::lock_guard lock(mutex_);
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
