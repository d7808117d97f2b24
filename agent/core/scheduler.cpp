// The job table is a plain vector: the agent has three periodic jobs and a one-shot job per
// blocked trunk, so a wake scans a handful of entries (well under a microsecond) and sorts
// only those that are due.
//
// Due times are monotonic. Intervals are elapsed time by nature ("5 s after the last run
// finished"), and so is a trunk block ("Block hours"): a wall clock stepped back an hour must
// not keep a trunk blocked an hour longer, nor a step forward fire every job at once. One
// time base also gives one order between periodic and one-shot jobs. One-shot instants
// arrive as wall-clock instants and are turned into a monotonic due time when registered.
//
// The table's mutex is taken only to add, pick or put back entries, never while a job runs:
// a running job can register one-shot jobs (the route guard does) and other tasks can do so
// at any time without waiting for a slow job. The jobs due at a wake are taken out of the
// table first and run one after another; a one-shot job registered meanwhile, even for an
// instant already passed, waits for the next wake.
#include "agent/core/scheduler.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <iterator>
#include <utility>

namespace quorvel::core {
namespace {

constexpr std::chrono::seconds kWakeEvery{1};

}  // namespace

Scheduler::Scheduler(const Clock& clock) : clock_(clock) {}

void Scheduler::schedulePeriodic(Duration interval, Job job) {
  assert(interval > Duration::zero());
  add(clock_.monotonicTime() + interval, interval, std::move(job));
}

void Scheduler::scheduleAt(Clock::WallTime at, Job job) {
  scheduleAfter(std::chrono::duration_cast<Duration>(at - clock_.wallTime()), std::move(job));
}

void Scheduler::scheduleAfter(Duration delay, Job job) {
  add(clock_.monotonicTime() + delay, Duration::zero(), std::move(job));
}

void Scheduler::add(Clock::MonoTime due, Duration interval, Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Entry{due, interval, nextOrder_++, std::move(job)});
}

void Scheduler::tick(Clock::MonoTime now) {
  {
    std::lock_guard lock(mutex_);
    auto firstDue = std::partition(jobs_.begin(), jobs_.end(), [now](const Entry& e) { return e.due > now; });
    std::move(firstDue, jobs_.end(), std::back_inserter(due_));
    jobs_.erase(firstDue, jobs_.end());
  }
  std::sort(due_.begin(), due_.end(), [](const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (Entry& entry : due_) {
    entry.job();
    if (entry.interval == Duration::zero()) continue;  // one-shot: forgotten
    entry.due = clock_.monotonicTime() + entry.interval;
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(entry));
  }
  due_.clear();
}

void Scheduler::setHeartbeat(Duration every, std::function<void()> beat) {
  assert(every > Duration::zero());
  heartbeatEvery_ = every;
  heartbeat_ = std::move(beat);
}

void Scheduler::run(std::stop_token stop) {
  const Duration sleep = std::min<Duration>(kWakeEvery, heartbeatEvery_);
  while (clock_.sleepFor(sleep, stop)) {
    tick(clock_.monotonicTime());
    if (heartbeat_) heartbeat_();
  }
}

std::size_t Scheduler::jobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace quorvel::core
