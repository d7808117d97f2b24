// What the agent tells its service manager: that start-up is done (READY=1) and, from the
// scheduler's loop, that it is still alive (WATCHDOG=1). The service manager names a datagram
// socket in NOTIFY_SOCKET (a path, or an abstract name written with a leading "@") and the
// watchdog period in WATCHDOG_USEC, with WATCHDOG_PID when the period is meant for one
// process only. Outside systemd these are unset and every call is a no-op that sends nothing.
//
// The protocol is one datagram of "NAME=value" lines, a stable interface of the service
// manager; speaking it here spares the agent libsystemd and the compression and crypto
// libraries it maps (about half a megabyte of every idle agent's memory).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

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
  // STATUS=<text>: what the agent is doing, for `systemctl status`. The text is made one line
  // (control characters become blanks) of at most kStatusMax bytes.
  void status(std::string_view text) const;

  static constexpr std::size_t kStatusMax = 200;

 private:
  void send(std::string_view message) const;

  std::optional<std::chrono::microseconds> watchdog_;
  std::optional<sockaddr_un> socket_;
  socklen_t socketLength_ = 0;
};

}  // namespace quorvel::core
