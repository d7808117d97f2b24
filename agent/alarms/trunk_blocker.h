// The trunk blocker: the one owner of the trunk ledger (trunk_blocks.h), of the Asterisk CLI
// runs that set a trunk's limit (global OUTMAXCHANS_<trunk>) to 0 and back, and of the
// restorations.
//
// Every block is first written to the ledger; only then is the limit set to 0. A restoration is
// a one-shot job of the scheduler, registered with the block's length as its delay, that puts
// the recorded value back and then drops the entry. At start-up the ledger is read back: every
// entry becomes such a job (those already due run at the scheduler's first wake).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/alarms/ledger_lock.h"
#include "agent/alarms/route_decision.h"
#include "agent/alarms/trunk_blocks.h"
#include "common/asterisk.h"
#include "common/clock.h"
#include "common/process.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::alarms {

// Registers a one-shot job with the scheduler, to run after a delay of monotonic time.
using ScheduleAfter = std::function<void(Clock::Duration, std::function<void()>)>;

// The value put back for a trunk that had no OUTMAXCHANS_ variable, or an unreadable one (the
// CLI ran and showed no single NAME=VALUE line for it).
inline constexpr std::string_view kNoLimitValue = "\\ ";
// A restoration that could not reach Asterisk is tried again after this long.
inline constexpr std::chrono::seconds kRestoreRetry{60};

// A trunk a block has set to 0, and the other routes whose blocks already held it.
struct BlockedTrunk {
  std::string trunk;
  std::vector<std::string> alsoBlockedBy;

  bool operator==(const BlockedTrunk&) const = default;
};

struct TrunkBlockerDeps {
  ProcessRunner& runner;
  const Clock& clock;
  ScheduleAfter scheduleAfter;
  std::string blocksFile = kTrunkBlocksFile;
  std::string asteriskCli = kAsteriskCli;
  std::string lockFile = kTrunkBlocksLock;  // ledger_lock.h
};

class TrunkBlocker {
 public:
  explicit TrunkBlocker(TrunkBlockerDeps deps);
  TrunkBlocker(const TrunkBlocker&) = delete;
  TrunkBlocker& operator=(const TrunkBlocker&) = delete;

  // Takes the ledger's lock (ledger_lock.h), waiting at most `wait` for another process that
  // holds it, and keeps it for the blocker's life. Before restoreAtStartup.
  Status holdLedger(Clock::Duration wait);

  // Start-up: reads the ledger and registers each entry's restoration with the scheduler (no
  // CLI run here): those whose block is over to run at its first wake, the others when their
  // block ends.
  void restoreAtStartup();

  // Holds each of `trunks` at 0 as `order` says and schedules its restoration. A trunk whose
  // current limit cannot be read from Asterisk (the CLI did not run to a successful end), or
  // whose entry cannot be written, is logged and left alone. The trunks blocked, in order.
  std::vector<BlockedTrunk> block(const BlockOrder& order, const std::vector<std::string>& trunks);

  // Puts the limit recorded for `trunk` back now, through the CLI exactly as the end of its
  // block would, drops every entry of the trunk (its pending restorations then do nothing) and
  // logs " [*] Trunk <trunk> unblocked by quorvelctl: limit <value> put back". Gives the value
  // put back. The error side when the ledger holds no entry for the trunk (nothing is run), or
  // Asterisk did not do it (the entries stay, and so do their restorations).
  Result<std::string> putBack(const std::string& trunk);
  // putBack for every trunk of the ledger; the error names the trunks not put back.
  Status putBackAll();

  // The blocks not yet restored.
  std::vector<TrunkBlock> blocks() const;

 private:
  // A block as the ledger holds it, and this run's number for it: a restoration job carries the
  // number of the block it was scheduled for, so a job whose block was replaced since (the
  // trunk blocked again meanwhile) does nothing. Not written to the file.
  struct HeldBlock {
    TrunkBlock record;
    std::uint64_t generation = 0;
  };
  // One CLI run: its trimmed output, and whether it ran to a successful end.
  struct CliRun {
    std::string output;
    bool succeeded = false;
  };

  // The one-shot job of a block: restores the trunk unless another route still blocks it, and
  // logs which (a notice).
  void restore(const std::string& trunk, const std::string& route, std::uint64_t generation);
  // Puts the value back; false when Asterisk could not be made to do it.
  bool enableTrunk(const std::string& trunk, const std::string& value);
  void schedule(Clock::Duration delay, const std::string& trunk, const std::string& route, std::uint64_t generation);
  CliRun cli(const std::string& command);
  std::int64_t nowUnix() const { return unixSeconds(deps_.clock.wallTime()); }
  // Under mutex_.
  Status save(const std::vector<HeldBlock>& blocks) const;

  TrunkBlockerDeps deps_;
  mutable std::mutex mutex_;       // guards blocks_, nextGeneration_ and the file
  std::vector<HeldBlock> blocks_;  // what the file holds
  std::uint64_t nextGeneration_ = 1;
  UniqueFd ledgerLock_;  // held from holdLedger on
};

}  // namespace quorvel::alarms
