// One mutex over the map. The caches hold one entry per partition or route that has alarmed
// lately (a handful) and are touched a few times per 30-second alarm cycle, so a plain mutex
// costs nothing worth a reader-writer lock. The purge is done by the first set() after each
// purge period instead of by a task that would wake twice a day for nothing.
#include "agent/core/expiring_cache.h"

namespace quorvel::core {

Result<std::unique_ptr<ExpiringCache>> ExpiringCache::create(const Clock& clock, Duration defaultLifetime,
                                                             Duration purgeEvery) {
  return allocate<ExpiringCache>([&] { return new ExpiringCache(clock, defaultLifetime, purgeEvery); });
}

ExpiringCache::ExpiringCache(const Clock& clock, Duration defaultLifetime, Duration purgeEvery)
    : defaultLifetime_(defaultLifetime), entries_(clock, purgeEvery) {}

ExpiringCache::~ExpiringCache() = default;

void ExpiringCache::set(std::string key, std::string value) {
  set(std::move(key), std::move(value), defaultLifetime_);
}

void ExpiringCache::set(std::string key, std::string value, Duration lifetime) {
  std::lock_guard lock(mutex_);
  entries_.set(std::move(key), std::move(value), lifetime);
}

void ExpiringCache::restore(std::string key, std::string value, Duration lifetime, Duration left) {
  std::lock_guard lock(mutex_);
  entries_.set(std::move(key), std::move(value), lifetime, left);
}

std::optional<std::string> ExpiringCache::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.get(key);
}

void ExpiringCache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.remove(key);
}

std::vector<std::pair<std::string, std::string>> ExpiringCache::items() const {
  std::vector<std::pair<std::string, std::string>> live;
  std::lock_guard lock(mutex_);
  entries_.forEachLive([&](const std::string& key, const std::string& value) { live.emplace_back(key, value); });
  return live;
}

std::vector<std::string> ExpiringCache::keys() const {
  std::vector<std::string> live;
  std::lock_guard lock(mutex_);
  entries_.forEachLive([&](const std::string& key, const std::string&) { live.push_back(key); });
  return live;
}

std::vector<ExpiringCache::Entry> ExpiringCache::entries() const {
  std::vector<Entry> live;
  std::lock_guard lock(mutex_);
  entries_.forEachLiveEntry([&](const std::string& key, const std::string& value, Clock::MonoTime expires,
                                Duration lifetime) { live.push_back(Entry{key, value, expires, lifetime}); });
  return live;
}

std::size_t ExpiringCache::purgeExpired() {
  std::lock_guard lock(mutex_);
  return entries_.purgeExpired();
}

std::size_t ExpiringCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorvel::core
