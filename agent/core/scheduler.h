// The agent's job scheduler: one table of periodic and one-shot jobs, run one after another
// by one task that wakes once a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/clock.h"

namespace quorvel::core {

class Scheduler {
 public:
  using Job = std::function<void()>;  // must not throw: an escaping exception ends the process
  using Duration = Clock::Duration;

  explicit Scheduler(const Clock& clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job that runs every `interval` (greater than zero): first one interval after this
  // call, then one interval after each run has finished.
  void schedulePeriodic(Duration interval, Job job);

  // A job that runs once, at the first wake at or after the wall-clock instant `at`, and is
  // then forgotten. The instant is turned into a delay from now at this call (see
  // scheduler.cpp). Safe from any task, including from inside a running job.
  void scheduleAt(Clock::WallTime at, Job job);

  // The same with the delay given directly.
  void scheduleAfter(Duration delay, Job job);

  // One wake of the scheduler at monotonic time `now`: runs every job due at `now`, earliest
  // due time first, one after another on the calling task. Only the scheduler task calls it.
  void tick(Clock::MonoTime now);

  // The scheduler task: ticks about once a second until `stop` is requested.
  void run(std::stop_token stop);

  // Makes run() call `beat` after every wake, once the due jobs have run, and sleep no longer
  // than `every` between wakes. A job that hangs holds the beat back: this is what feeds the
  // service manager's watchdog. Call before run().
  void setHeartbeat(Duration every, std::function<void()> beat);

  // Jobs in the table (periodic ones and one-shot jobs not yet run); a job running at the
  // moment is not counted.
  std::size_t jobCount() const;

 private:
  struct Entry {
    Clock::MonoTime due;
    Duration interval;  // zero for a one-shot job
    std::uint64_t order;  // registration order, breaks ties between equal due times
    Job job;
  };

  void add(Clock::MonoTime due, Duration interval, Job job);

  const Clock& clock_;
  mutable std::mutex mutex_;  // guards jobs_ and nextOrder_; never held while a job runs
  std::vector<Entry> jobs_;
  std::uint64_t nextOrder_ = 0;
  std::vector<Entry> due_;  // scratch of tick(), kept to reuse its storage; scheduler task only
  Duration heartbeatEvery_ = Duration::max();  // longest sleep of run() that the heartbeat allows
  std::function<void()> heartbeat_;
};

}  // namespace quorvel::core
