// Entries live in an ordered map, so a visit walks them in key order with no sorting. A
// store holds about 61 readings of a few dozen bytes (one every 5 s for 300 s). Expiry is
// judged in monotonic time, and visits skip expired entries themselves, so what a reader sees
// never depends on when the last sweep ran; the sweep only frees memory. It therefore rides
// on the writes: a put that finds the sweep period over scans the ~61 entries under the write
// lock it holds anyway (a few microseconds per 5 s). Entries arrive only through put, so the
// store never holds more than its live entries plus those that expired since the last write,
// and no task wakes to sweep an idle store (four stores with a sweeper each used to cost four
// threads and 4 wake-ups a second).
#include "agent/core/metric_store.h"

#include <mutex>
#include <new>
#include <utility>

namespace quorvel::core {

std::string metricKey(Clock::WallTime time) { return std::to_string(unixSeconds(time)); }

Result<std::unique_ptr<MetricStore>> MetricStore::create(const Clock& clock, Duration sweepEvery) {
  try {
    return std::unique_ptr<MetricStore>(new MetricStore(clock, sweepEvery));
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate memory");
  }
}

MetricStore::MetricStore(const Clock& clock, Duration sweepEvery)
    : clock_(clock), sweepEvery_(sweepEvery), nextSweep_(clock.monotonicTime() + sweepEvery) {}

MetricStore::~MetricStore() = default;

void MetricStore::put(std::string key, std::string value, Duration lifetime) {
  const Clock::MonoTime now = clock_.monotonicTime();
  Entry entry{std::move(value), now + lifetime};
  std::unique_lock lock(mutex_);
  if (now >= nextSweep_) {
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
    nextSweep_ = now + sweepEvery_;
  }
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void MetricStore::visit(const Visitor& visitor) const {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::shared_lock lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (now < entry.expires) visitor(key, entry.value);
  }
}

std::size_t MetricStore::sweep() {
  const Clock::MonoTime now = clock_.monotonicTime();
  std::unique_lock lock(mutex_);
  return std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
}

std::size_t MetricStore::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace quorvel::core
