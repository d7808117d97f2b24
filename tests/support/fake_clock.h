// A clock that moves only when the test says so. Wall and monotonic time advance together;
// the wall clock can also be stepped on its own, as an administrator or a time sync would.
// Tasks that sleep through it wake when advance() carries monotonic time past their
// deadline, and waitForSleepers() lets the test wait until such a task has done its work
// and gone back to sleep, so background timers are tested without a single real sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

#include "common/clock.h"

namespace quorvel::test {

class FakeClock final : public Clock {
 public:
  // 2026-04-15 12:00:00 UTC, a ten-digit Unix second like every key of this century.
  static constexpr std::chrono::seconds kStartUnixSeconds{1776254400};

  FakeClock() : wall_(kStartUnixSeconds), mono_(std::chrono::hours(1)) {}

  // Clock
  WallTime wallTime() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonoTime monotonicTime() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  bool sleepFor(Duration duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    if (duration <= Duration::zero()) return !stop.stop_requested();
    const MonoTime deadline = mono_ + duration;
    ++sleeps_;
    auto slot = sleeping_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
    sleeping_.erase(slot);
    changed_.notify_all();
    return !stop.stop_requested();
  }

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    mono_ += duration;
    changed_.notify_all();
  }

  // Steps the wall clock alone; monotonic time and sleepers are not affected.
  void setWallTime(WallTime time) {
    std::lock_guard lock(mutex_);
    wall_ = time;
  }

  // Waits until exactly `count` tasks sleep in sleepFor with deadlines still ahead, that is
  // until every task woken by advance() has finished its work and sleeps again. Gives up
  // after a generous real-time bound so that a broken test fails instead of hanging.
  [[nodiscard]] bool waitForSleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return sleeping_.size() == count && (sleeping_.empty() || *sleeping_.begin() > mono_);
    });
  }

  // Waits until a task sleeps in sleepFor towards exactly `deadline`, with the same bound.
  [[nodiscard]] bool waitForSleeperUntil(MonoTime deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeping_.count(deadline) != 0; });
  }

  // Sleeps begun so far (those of zero length not counted): how often tasks went to sleep.
  std::size_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  MonoTime mono_;
  mutable std::multiset<MonoTime> sleeping_;  // deadlines of the tasks inside sleepFor
  mutable std::size_t sleeps_ = 0;
};

}  // namespace quorvel::test
