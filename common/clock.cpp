#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace quorvel {

Clock::WallTime RealClock::wallTime() const { return std::chrono::system_clock::now(); }

Clock::MonoTime RealClock::monotonicTime() const { return std::chrono::steady_clock::now(); }

bool RealClock::sleepFor(Duration duration, std::stop_token stop) const {
  // A private mutex and condition variable per sleep: nobody notifies them, the stop
  // token's callback does. Costs one stop_callback registration per call, nothing at the
  // once-a-second rate of the agent's timers.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::int64_t unixSeconds(Clock::WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::tm localTime(Clock::WallTime time) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds(time));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

}  // namespace quorvel
