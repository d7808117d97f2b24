// The one time seam of both programs. Wall time (system_clock) is what the host's users see:
// Unix seconds for the metric stores' keys and the trunk ledger, the local time zone for the
// dates of charts, disk reports, backups, the login watch and the link tool's messages.
// Monotonic time (steady_clock) is what intervals and lifetimes are measured in, so that a step
// of the wall clock (a time sync at boot, an administrator's `date`) neither fires every timer
// at once nor holds one back for hours. Waits go through the clock as well, so that a test clock
// can wake sleeping tasks when the test moves time forward. (Office hours are judged by the
// database, on its own clock, from each call's `calldate`.)
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stop_token>
#include <string>

namespace quorvel {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;  // nanoseconds

  virtual ~Clock() = default;

  virtual WallTime wallTime() const = 0;
  virtual MonoTime monotonicTime() const = 0;

  // Sleeps for `duration` of monotonic time, or less when a stop is requested through
  // `stop`. Returns false when the sleep ended because of the stop request.
  virtual bool sleepFor(Duration duration, std::stop_token stop) const = 0;
};

// The host's clocks.
class RealClock final : public Clock {
 public:
  // Clock
  WallTime wallTime() const override;
  MonoTime monotonicTime() const override;
  bool sleepFor(Duration duration, std::stop_token stop) const override;
};

// Whole Unix seconds of a wall-clock instant (rounded towards the past).
std::int64_t unixSeconds(Clock::WallTime time);

// A wall-clock instant broken down in the host's local time zone.
std::tm localTime(Clock::WallTime time);

}  // namespace quorvel
