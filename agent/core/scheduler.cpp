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
// instant already passed, waits for the next wake (which then follows at once).
//
// Between wakes the task sleeps until the earliest due time, not a fixed tick: an idle agent
// wakes once per statistics period rather than once a second. The sleep goes through the
// clock with a stop token of its own, linked to the caller's; a registration from another
// task that falls due before the planned wake requests a stop on it, and the loop plans
// again. With a heartbeat the sleep is also bounded by its period, and the beat follows every
// wake once the due jobs have run. A job that throws is caught here, logged and treated as a finished run, so that one
// failing check cannot end the agent or starve the other jobs.
#include "agent/core/scheduler.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <iterator>
#include <utility>

#include "common/log.h"

namespace quorvel::core {
namespace {

// Longest single sleep with nothing due; any registration ends it early.
constexpr std::chrono::hours kLongestSleep{24};

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Scheduler::Scheduler(const Clock& clock) : clock_(clock) {}

void Scheduler::schedulePeriodic(Duration interval, Job job, std::string name) {
  assert(interval > Duration::zero());
  add(clock_.monotonicTime() + interval, interval, std::move(job), std::move(name));
}

void Scheduler::scheduleAt(Clock::WallTime at, Job job, std::string name) {
  scheduleAfter(std::chrono::duration_cast<Duration>(at - clock_.wallTime()), std::move(job), std::move(name));
}

void Scheduler::scheduleAfter(Duration delay, Job job, std::string name) {
  add(clock_.monotonicTime() + delay, Duration::zero(), std::move(job), std::move(name));
}

void Scheduler::add(Clock::MonoTime due, Duration interval, Job job, std::string name) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Entry{due, interval, nextOrder_++, std::move(job), std::move(name)});
  if (due < sleepingUntil_) wake_.request_stop();
}

void Scheduler::runGuarded(const Entry& entry) {
  const Clock::MonoTime start = clock_.monotonicTime();
  try {
    entry.job();
  } catch (const std::exception& e) {
    log::printf("[!] %s: %s", entry.name.c_str(), e.what());
  } catch (...) {
    log::printf("[!] %s: %s", entry.name.c_str(), "unknown exception");
  }
  const Duration took = clock_.monotonicTime() - start;
  if (entry.interval != Duration::zero() && took > entry.interval) {
    log::printf("[!] %s: run took %.1f s, longer than its period of %.1f s", entry.name.c_str(), seconds(took),
                seconds(entry.interval));
  }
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
    runGuarded(entry);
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
  const Duration longest = std::min<Duration>(heartbeatEvery_, kLongestSleep);
  while (!stop.stop_requested()) {
    std::stop_source interrupt;
    Duration sleep{};
    {
      std::lock_guard lock(mutex_);
      const Clock::MonoTime now = clock_.monotonicTime();
      Clock::MonoTime wakeAt = now + longest;
      for (const Entry& entry : jobs_) wakeAt = std::min(wakeAt, entry.due);
      sleep = std::max(wakeAt - now, Duration::zero());
      sleepingUntil_ = wakeAt;
      wake_ = interrupt;
    }
    {
      std::stop_callback forward(stop, [&interrupt] { interrupt.request_stop(); });
      clock_.sleepFor(sleep, interrupt.get_token());
    }
    {
      std::lock_guard lock(mutex_);
      sleepingUntil_ = Clock::MonoTime::min();
    }
    if (stop.stop_requested()) return;
    tick(clock_.monotonicTime());
    if (heartbeat_) heartbeat_();
  }
}

std::size_t Scheduler::jobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace quorvel::core
