// sd_notify() returns 0 and sends nothing when NOTIFY_SOCKET is unset, and a send error is
// of no use to the agent (systemd will notice a missing READY or WATCHDOG by itself), so
// the results are dropped. The environment is left in place (unset_environment = 0): the
// administrator scripts the agent starts must not see a socket that is not theirs, but
// they run through ProcessRunner, whose children inherit it; NotifyAccess=main in the unit
// makes systemd ignore anything they might send.
#include "agent/core/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace quorvel::core {

ServiceNotifier ServiceNotifier::fromEnvironment() {
  ServiceNotifier notifier;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    notifier.watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
  }
  return notifier;
}

void ServiceNotifier::ready() const { (void)sd_notify(0, "READY=1"); }

void ServiceNotifier::alive() const {
  if (watchdog_) (void)sd_notify(0, "WATCHDOG=1");
}

}  // namespace quorvel::core
