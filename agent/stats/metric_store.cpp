// A store holds about 61 readings of a few dozen bytes (one every 5 s for 300 s). A set that
// finds the purge period over scans them under the write lock it holds anyway (a few
// microseconds per 5 s), and no task wakes to purge an idle store (four stores with a sweeper
// each used to cost four threads and 4 wake-ups a second).
#include "agent/stats/metric_store.h"

#include <mutex>
#include <utility>

namespace quorvel::stats {

std::string metricKey(Clock::WallTime time) { return std::to_string(unixSeconds(time)); }

Result<std::unique_ptr<MetricStore>> MetricStore::create(const Clock& clock, Duration purgeEvery) {
  return core::allocate<MetricStore>([&] { return new MetricStore(clock, purgeEvery); });
}

MetricStore::MetricStore(const Clock& clock, Duration purgeEvery) : entries_(clock, purgeEvery) {}

MetricStore::~MetricStore() = default;

void MetricStore::set(std::string key, std::string value, Duration lifetime) {
  std::unique_lock lock(mutex_);
  entries_.set(std::move(key), std::move(value), lifetime);
}

void MetricStore::visit(const Visitor& visitor) const {
  std::shared_lock lock(mutex_);
  entries_.forEachLive(visitor);
}

std::size_t MetricStore::purgeExpired() {
  std::unique_lock lock(mutex_);
  return entries_.purgeExpired();
}

std::size_t MetricStore::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace quorvel::stats
