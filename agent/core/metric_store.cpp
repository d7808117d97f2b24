// Entries live in an ordered map, so a visit walks them in key order with no sorting. A
// store holds about 61 readings of a few dozen bytes (one every 5 s for 300 s), so the
// once-a-second sweep scans some 61 entries under the write lock: a few microseconds.
// Expiry is judged in monotonic time, and visits skip expired entries themselves, so what
// a reader sees never depends on when the sweep last ran; the sweep only frees memory.
#include "agent/core/metric_store.h"

#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace quorvel::core {

std::string metricKey(Clock::WallTime time) { return std::to_string(unixSeconds(time)); }

Result<std::unique_ptr<MetricStore>> MetricStore::create(const Clock& clock, Duration sweepEvery) {
  try {
    std::unique_ptr<MetricStore> store(new MetricStore(clock));
    MetricStore* self = store.get();
    store->sweeper_ = std::jthread([self, sweepEvery](std::stop_token stop) {
      while (self->clock_.sleepFor(sweepEvery, stop)) self->sweep();
    });
    return store;
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate memory");
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

MetricStore::MetricStore(const Clock& clock) : clock_(clock) {}

MetricStore::~MetricStore() = default;

void MetricStore::put(std::string key, std::string value, Duration lifetime) {
  Entry entry{std::move(value), clock_.monotonicTime() + lifetime};
  std::unique_lock lock(mutex_);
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
