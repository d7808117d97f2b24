// The agent's job scheduler: one table of periodic and one-shot jobs, run one after another
// by one task that sleeps until the next one is due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"

namespace quorvel::core {

class Scheduler {
 public:
  // A job that throws is logged with its name and the scheduler goes on; a periodic job
  // keeps its period.
  using Job = std::function<void()>;
  using Duration = Clock::Duration;

  explicit Scheduler(const Clock& clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job that runs every `interval` (greater than zero): first one interval after this
  // call, then one interval after each run has finished. A run that takes longer than the
  // interval is logged. `name` is the job's name in log lines.
  void schedulePeriodic(Duration interval, Job job, std::string name = "scheduled job");

  // A job that runs once, at the first wake at or after the wall-clock instant `at`, and is
  // then forgotten. The instant is turned into a delay from now at this call (see
  // scheduler.cpp). Safe from any task, including from inside a running job; a sleeping
  // scheduler task wakes early for it when it falls due before the next job.
  void scheduleAt(Clock::WallTime at, Job job, std::string name = "scheduled job");

  // The same with the delay given directly.
  void scheduleAfter(Duration delay, Job job, std::string name = "scheduled job");

  // One wake of the scheduler at monotonic time `now`: runs every job due at `now`, earliest
  // due time first, one after another on the calling task. Only the scheduler task calls it.
  void tick(Clock::MonoTime now);

  // The scheduler task: sleeps until the next due time (or until a job registered meanwhile
  // falls due earlier), ticks, and so on until `stop` is requested.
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
    std::string name;
  };

  void add(Clock::MonoTime due, Duration interval, Job job, std::string name);
  void runGuarded(const Entry& entry);

  const Clock& clock_;
  mutable std::mutex mutex_;  // guards the members below up to due_; never held while a job runs
  std::vector<Entry> jobs_;
  std::uint64_t nextOrder_ = 0;
  Clock::MonoTime sleepingUntil_ = Clock::MonoTime::min();  // wake time of the sleeping task; min when awake
  std::stop_source wake_;  // ends the running sleep early
  std::vector<Entry> due_;  // scratch of tick(), kept to reuse its storage; scheduler task only
  Duration heartbeatEvery_ = Duration::max();  // longest sleep of run() that the heartbeat allows
  std::function<void()> heartbeat_;
};

}  // namespace quorvel::core
