#include "agent/core/scheduler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Owns a fake clock and a scheduler on it; `at(t)` moves the clock to t after the start and
// wakes the scheduler there, as its task would.
class SchedulerTest : public ::testing::Test {
 protected:
  void at(Clock::Duration sinceStart) {
    clock_.advance(start_ + sinceStart - clock_.monotonicTime());
    scheduler_.tick(clock_.monotonicTime());
  }
  Clock::Duration sinceStart() const { return clock_.monotonicTime() - start_; }

  FakeClock clock_;
  const Clock::MonoTime start_ = clock_.monotonicTime();
  Scheduler scheduler_{clock_};
  std::vector<std::string> ran_;  // names of the jobs in the order they ran
};

TEST_F(SchedulerTest, RunsEveryDueJobOnceEarliestDueFirst) {
  // Registered in another order than they fall due; two share a due time.
  scheduler_.schedulePeriodic(30s, [&] { ran_.push_back("alarms"); });
  scheduler_.schedulePeriodic(5s, [&] { ran_.push_back("stats"); });
  scheduler_.schedulePeriodic(60s, [&] { ran_.push_back("backup"); });
  scheduler_.schedulePeriodic(5s, [&] { ran_.push_back("stats2"); });

  at(60s);  // a wake long overdue: all four are due
  EXPECT_EQ(ran_, (std::vector<std::string>{"stats", "stats2", "alarms", "backup"}))
      << "earliest due first, equal due times in registration order, each job once per wake";

  ran_.clear();
  at(64s);
  EXPECT_TRUE(ran_.empty()) << "next due times count from the runs at 60 s";
  at(65s);
  EXPECT_EQ(ran_, (std::vector<std::string>{"stats", "stats2"}));
}

TEST_F(SchedulerTest, FirstRunIsOneIntervalAfterRegistration) {
  at(2s);
  scheduler_.schedulePeriodic(5s, [&] { ran_.push_back("stats"); });
  at(6999ms);
  EXPECT_TRUE(ran_.empty()) << "registered at 2 s, not due before 7 s";
  at(7s);
  EXPECT_EQ(ran_.size(), 1u) << "due exactly one interval after registration";
}

TEST_F(SchedulerTest, NextRunIsOneIntervalAfterTheRunFinished) {
  // The alarm check waits 3 s on the PBX; the statistics job is due at the same wake and
  // has to wait for it, then both count their interval from their own finish.
  std::vector<Clock::Duration> statsStarts;
  int active = 0;
  int overlaps = 0;
  scheduler_.schedulePeriodic(5s, [&] {
    if (active++ != 0) ++overlaps;
    ran_.push_back("alarms");
    clock_.advance(3s);
    --active;
  });
  scheduler_.schedulePeriodic(5s, [&] {
    if (active++ != 0) ++overlaps;
    ran_.push_back("stats");
    statsStarts.push_back(sinceStart());
    --active;
  });

  at(5s);
  ASSERT_EQ(ran_, (std::vector<std::string>{"alarms", "stats"}));
  EXPECT_EQ(statsStarts.at(0), 8s) << "a slow job delays the next one; they run one after another";
  ran_.clear();
  at(12999ms);
  EXPECT_TRUE(ran_.empty()) << "both finished at 8 s, so neither is due before 13 s";
  at(13s);
  EXPECT_EQ(ran_, (std::vector<std::string>{"alarms", "stats"}));
  EXPECT_EQ(overlaps, 0);
}

TEST_F(SchedulerTest, OneShotJobRunsOnceAtFirstWakeAtOrAfterItsInstant) {
  int restored = 0;
  int late = 0;
  scheduler_.scheduleAt(clock_.wallTime() + 3h, [&] { ++restored; });       // a trunk blocked for 3 h
  scheduler_.scheduleAt(clock_.wallTime() - 1min, [&] { ++late; });        // an instant already past
  EXPECT_EQ(scheduler_.jobCount(), 2u);

  at(1s);
  EXPECT_EQ(late, 1) << "an instant already past runs at the next wake";
  at(3h - 1ms);
  EXPECT_EQ(restored, 0) << "not before its instant";
  at(3h + 400ms);
  EXPECT_EQ(restored, 1) << "the first wake at or after the instant runs it";
  at(4h);
  EXPECT_EQ(restored, 1) << "and it never runs again";
  EXPECT_EQ(late, 1);
  EXPECT_EQ(scheduler_.jobCount(), 0u) << "run one-shot jobs leave the table";
}

TEST_F(SchedulerTest, OneShotJobRegisteredByARunningJobRunsAtTheNextWake) {
  // The route guard blocks trunks from inside the alarm job and registers their
  // restoration there; that must not wait on the scheduler's own lock.
  int checks = 0;
  int restored = 0;
  scheduler_.schedulePeriodic(30s, [&] {
    if (++checks == 1) scheduler_.scheduleAt(clock_.wallTime(), [&] { ++restored; });
  });
  at(30s);
  EXPECT_EQ(restored, 0) << "registered during this wake, so it waits for the next one";
  at(31s);
  EXPECT_EQ(restored, 1);
  at(60s);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(restored, 1);
}

TEST_F(SchedulerTest, WallClockStepsMoveNoDueTime) {
  // Due times are elapsed time: a time sync or an administrator stepping the wall clock
  // neither fires jobs early nor holds a blocked trunk longer.
  int stats = 0;
  int restored = 0;
  scheduler_.schedulePeriodic(5s, [&] { ++stats; });
  scheduler_.scheduleAt(clock_.wallTime() + 2h, [&] { ++restored; });

  clock_.setWallTime(clock_.wallTime() + 24h);
  at(4s);
  EXPECT_EQ(stats, 0) << "a step forward does not make the periodic job due";
  EXPECT_EQ(restored, 0) << "nor the one-shot job, whose delay was fixed when it was registered";

  clock_.setWallTime(clock_.wallTime() - 48h);
  at(2h);
  EXPECT_EQ(restored, 1) << "a step back does not postpone it either";
  EXPECT_GT(stats, 0);
}

TEST_F(SchedulerTest, JobThatThrowsIsLoggedAndTheOthersGoOn) {
  test::LogCapture log;
  int stats = 0;
  int alarms = 0;
  int backups = 0;
  scheduler_.schedulePeriodic(30s, [&] {
    ++stats;
    throw std::runtime_error("cannot read /proc/stat");
  }, "collectStats");
  scheduler_.schedulePeriodic(30s, [&] {
    ++alarms;
    throw 42;
  }, "checkAlarms");
  scheduler_.schedulePeriodic(30s, [&] { ++backups; }, "checkBackup");

  at(30s);
  EXPECT_EQ(backups, 1) << "the jobs after the throwing ones ran at the same wake";
  at(60s);
  EXPECT_EQ(stats, 2) << "a job that threw keeps its period";
  EXPECT_EQ(alarms, 2);
  EXPECT_EQ(backups, 2);
  const std::string text = log.text();
  EXPECT_NE(text.find(" [!] collectStats: cannot read /proc/stat\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [!] checkAlarms: unknown exception\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("checkBackup"), std::string::npos) << text;
}

TEST_F(SchedulerTest, RunLongerThanItsPeriodIsLogged) {
  test::LogCapture log;
  std::vector<Clock::Duration> takes = {5s, 7s};  // exactly the period, then longer
  std::size_t run = 0;
  scheduler_.schedulePeriodic(5s, [&] { clock_.advance(takes.at(run++)); }, "collectStats");
  scheduler_.scheduleAfter(5s, [&] { clock_.advance(1h); }, "restoreTrunk");  // one-shot: no period
  at(5s);
  EXPECT_EQ(log.text(), "") << "a run as long as its period, and a one-shot job, are not overruns";
  at(sinceStart() + 5s);
  EXPECT_NE(log.text().find(" [!] collectStats: run took 7.0 s, longer than its period of 5.0 s\n"),
            std::string::npos)
      << log.text();
}

TEST(SchedulerRun, SleepsUntilTheNextDueTimeUntilStopped) {
  FakeClock clock;
  Scheduler scheduler(clock);
  std::atomic<int> runs{0};
  scheduler.schedulePeriodic(5s, [&] { ++runs; });
  {
    std::jthread task([&](std::stop_token stop) { scheduler.run(stop); });
    for (int second = 1; second <= 20; ++second) {
      ASSERT_TRUE(clock.waitForSleepers(1)) << "the scheduler task sleeps between wakes";
      EXPECT_EQ(runs.load(), (second - 1) / 5) << "second " << second;
      clock.advance(1s);
    }
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(runs.load(), 4) << "due every 5 s";
    EXPECT_EQ(clock.sleeps(), 5u) << "one sleep before each run and one after the last, none in between";
  }  // the stop request ends the sleep and the task
  EXPECT_EQ(runs.load(), 4);
}

TEST(SchedulerRun, WakesEarlyForAJobRegisteredFromAnotherTask) {
  // The route guard registers trunk restorations; the scheduler task sleeps towards the
  // next periodic job meanwhile, and must plan again for an earlier one.
  FakeClock clock;
  const Clock::MonoTime start = clock.monotonicTime();
  Scheduler scheduler(clock);
  std::atomic<int> restored{0};
  scheduler.schedulePeriodic(60s, [] {});
  std::jthread task([&](std::stop_token stop) { scheduler.run(stop); });
  ASSERT_TRUE(clock.waitForSleeperUntil(start + 60s));

  scheduler.scheduleAfter(2s, [&] { ++restored; });
  ASSERT_TRUE(clock.waitForSleeperUntil(start + 2s)) << "the sleep towards 60 s was cut short";
  clock.advance(2s);
  ASSERT_TRUE(clock.waitForSleeperUntil(start + 60s));
  EXPECT_EQ(restored.load(), 1);

  scheduler.scheduleAfter(2min, [&] { ++restored; });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(clock.waitForSleeperUntil(start + 60s)) << "a later job does not disturb the sleep";
}

TEST(SchedulerRun, HeartbeatFollowsEveryWakeAndStopsWhileAJobHangs) {
  // The service manager's watchdog is fed from this beat: it must come at least as often as
  // asked (here more often than the usual one-second wake) and not at all while a job hangs,
  // or a stuck agent would never be restarted.
  FakeClock clock;
  Scheduler scheduler(clock);
  std::atomic<int> beats{0};
  std::latch entered(1);
  std::latch release(1);
  scheduler.setHeartbeat(250ms, [&] { ++beats; });
  scheduler.scheduleAfter(1s, [&] {
    entered.count_down();
    release.wait();
  });
  std::jthread task([&](std::stop_token stop) { scheduler.run(stop); });
  for (int wake = 1; wake <= 3; ++wake) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(250ms);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(beats.load(), wake) << "one beat per wake, every 250 ms";
  }
  clock.advance(250ms);  // the job is due and hangs
  entered.wait();
  clock.advance(10s);
  EXPECT_EQ(beats.load(), 3) << "no beat while the job hangs";
  release.count_down();
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(beats.load(), 4) << "the beat comes back once the job returns";
}

TEST(SchedulerRun, RealClockSleepEndsOnStopRequest) {
  // The production loop sleeps on the host's clock; a stop request must end that sleep
  // rather than let it run out (a broken wait would hang here for a day).
  RealClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleepFor(24h, stopped.get_token())) << "a stop requested before the sleep";

  Scheduler scheduler(clock);
  int runs = 0;
  scheduler.schedulePeriodic(24h, [&] { ++runs; });
  { std::jthread task([&](std::stop_token stop) { scheduler.run(stop); }); }  // stopped while asleep
  EXPECT_EQ(runs, 0);
}

TEST(SchedulerRun, ConcurrentRegistrationNeitherLosesNorOverlapsJobs) {
  // Several tasks register one-shot jobs while the scheduler task runs them and a periodic
  // job registers more from inside; every job must run exactly once and never beside
  // another. The registering tasks go on until the scheduler task has woken a number of
  // times, so that their registrations meet its reinsertions; a table touched outside its
  // lock shows up here under TSan.
  constexpr int kTasks = 3;
  constexpr int kMaxPerTask = 5000;
  constexpr int kWakesWhileRegistering = 50;
  FakeClock clock;
  Scheduler scheduler(clock);
  std::vector<std::atomic<int>> runs(kTasks * kMaxPerTask);
  std::array<int, kTasks> registered{};
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wakes{0};
  std::atomic<int> nestedRuns{0};
  auto exclusive = [&](auto&& body) {
    if (active.fetch_add(1) != 0) ++overlaps;
    body();
    active.fetch_sub(1);
  };
  scheduler.schedulePeriodic(1s, [&] {
    exclusive([&] {
      ++wakes;
      scheduler.scheduleAfter(0s, [&] { exclusive([&] { ++nestedRuns; }); });
    });
  });

  std::jthread task([&](std::stop_token stop) { scheduler.run(stop); });
  {
    std::atomic<int> registering{kTasks};
    std::vector<std::jthread> registrars;
    for (int t = 0; t < kTasks; ++t) {
      registrars.emplace_back([&, t] {
        int i = 0;
        for (; i < kMaxPerTask && wakes.load() < kWakesWhileRegistering; ++i) {
          const std::size_t slot = static_cast<std::size_t>(t * kMaxPerTask + i);
          auto job = [&, slot] { exclusive([&] { ++runs[slot]; }); };
          if (i % 2 == 0) {
            scheduler.scheduleAfter(std::chrono::seconds(i % 5), job);
          } else {
            scheduler.scheduleAt(clock.wallTime() + std::chrono::seconds(i % 5), job);
          }
        }
        registered[static_cast<std::size_t>(t)] = i;
        --registering;
      });
    }
    for (int second = 0; second < 100000 && registering.load() > 0; ++second) clock.advance(1s);
  }
  // Every delay was at most 4 s: two more wakes run all that is left, nested jobs included.
  for (int wake = 0; wake < 2; ++wake) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(10s);
  }
  ASSERT_TRUE(clock.waitForSleepers(1));

  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kMaxPerTask; ++i) {
      const int expected = i < registered[static_cast<std::size_t>(t)] ? 1 : 0;
      ASSERT_EQ(runs[static_cast<std::size_t>(t * kMaxPerTask + i)].load(), expected)
          << "job " << i << " of task " << t << " must run exactly once if registered";
    }
  }
  EXPECT_EQ(overlaps.load(), 0) << "jobs never run beside one another";
  EXPECT_EQ(nestedRuns.load(), wakes.load()) << "every nested job has run, each right after its wake";
  EXPECT_EQ(scheduler.jobCount(), 1u) << "the periodic job remains";
}

}  // namespace
}  // namespace quorvel::core
