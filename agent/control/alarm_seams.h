// The seams of the two commands that act on the alarm side: unblock (the TrunkBlocker's
// put-back-now) and check (a dry run of the alarm checks, agent/alarms/dry_run.h).
//
// In the running agent both run as one-shot jobs of its scheduler, one after another with the
// alarm job and the restorations, so they never race them; the control thread waits for the
// result at most kJobWait, below the tool's answer limit. A job the scheduler has not started
// by then is dropped (nothing is done) and the answer says so. Without an agent, quorvelctl
// runs them itself over the files, unblock under the ledger's lock (ledger_lock.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/alarms/trunk_blocker.h"
#include "agent/control/control_handler.h"
#include "common/asterisk.h"
#include "common/clock.h"
#include "common/process.h"

namespace quorvel::control {

// How long the control thread waits for a job it gave the scheduler.
inline constexpr std::chrono::seconds kJobWait{25};

// Hands a job to the agent's scheduler, to run as soon as it can.
using PostJob = std::function<void(std::function<void()>)>;

// Posts `work` and waits at most `wait` for its result. When the time is up, a job not yet
// started is dropped and the answer is an error saying nothing was done; one that runs goes on,
// and the error says so.
Result<Json> runOnJobTask(const PostJob& post, std::function<Result<Json>()> work, std::chrono::milliseconds wait);

// Pure: the unblock answer: {"unblocked": [{"trunk","limit"}...]}.
Json unblockAnswer(const std::vector<alarms::TrunkBlock>& unblocked);

// The unblock itself on `blocker`: one trunk (an unknown one is the error side, naming it,
// with nothing run) or every trunk of the ledger (none: an empty list). A trunk Asterisk did
// not put back is the error side, naming it and those that were put back.
Result<Json> unblockNow(alarms::TrunkBlocker& blocker, const UnblockRequest& request);

// The running agent's unblock and check seams. `dryRun` runs on the scheduler task.
void agentAlarmSeams(PostJob post, alarms::TrunkBlocker& blocker, std::function<Result<Json>()> dryRun,
                     ControlSeams& seams, std::chrono::milliseconds wait = kJobWait);

// The ledger as quorvelctl reaches it when no agent runs.
struct OfflineLedger {
  ProcessRunner& runner;
  const Clock& clock;
  std::string ledger = alarms::kTrunkBlocksFile;
  std::string lockFile = alarms::kTrunkBlocksLock;
  std::string asteriskCli = kAsteriskCli;
};

// The unblock seam without an agent: takes the ledger's lock without waiting (held: an agent
// has started meanwhile, and the error says to run the command again), reads the ledger (one
// that cannot be read is the error side, left as it is), and unblocks through a TrunkBlocker
// over it and the real CLI; its log line goes to the tool's standard error.
void offlineUnblockSeam(OfflineLedger ledger, ControlSeams& seams);

}  // namespace quorvel::control
