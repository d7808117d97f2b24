// What the agent tells its service manager: that start-up is done (READY=1) and, from the
// scheduler's loop, that it is still alive (WATCHDOG=1). Built on libsystemd's sd_notify,
// which reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment: outside
// systemd these are unset and every call is a no-op that sends nothing.
#pragma once

#include <chrono>
#include <optional>

namespace quorvel::core {

class ServiceNotifier {
 public:
  // Reads the environment once; never fails (a notifier without a socket is inert).
  static ServiceNotifier fromEnvironment();

  // The watchdog period systemd asked for (WatchdogSec=), or nothing when none is set or
  // it is meant for another process (WATCHDOG_PID).
  std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }

  // READY=1: start-up is complete and requests are being served.
  void ready() const;
  // WATCHDOG=1: the scheduler's loop came round. Does nothing without a watchdog period.
  void alive() const;

 private:
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace quorvel::core
