// The lock that keeps the agent and quorvelctl from writing the trunk ledger at the same time:
// an flock on a small file beside the ledger. The agent holds it for its whole life, taken at
// start-up before it reads the ledger; quorvelctl, when no agent answers, takes it before it
// touches the ledger and gives up at once when it is held (an agent runs after all).
#pragma once

#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::alarms {

inline constexpr const char* kTrunkBlocksLock = "/var/lib/quorvel/trunk-blocks.lock";
// How long the agent's start-up waits for a quorvelctl that holds the lock.
inline constexpr std::chrono::seconds kLedgerLockWait{30};

struct LedgerLockFailure {
  std::string text;
  bool held = false;  // another process holds it; otherwise the file could not be used
};
using LedgerLock = tl::expected<UniqueFd, LedgerLockFailure>;

// One try, never waiting: opens the lock file (made with mode 0600, its directory 0700, when
// missing; a link or anything but a regular file at its name is refused, never followed) and
// takes it exclusively. The descriptor holds the lock until it is closed.
LedgerLock tryLockLedger(const std::string& path);

// tryLockLedger again every 100 ms of `clock` while another process holds it, for at most
// `wait`.
LedgerLock lockLedger(const std::string& path, const Clock& clock, Clock::Duration wait);

}  // namespace quorvel::alarms
