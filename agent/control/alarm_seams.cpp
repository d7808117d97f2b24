/*
 * Connects the unblock and check commands to the code that does their work. With an agent, a seam
 * posts a job and blocks the calling thread on a shared state until the job finishes or the wait
 * runs out. Without one, the unblock seam takes the ledger's lock and works on the calling thread.
 * Both unblock paths end in the same function, so their answers have one form.
 */
#include "agent/control/alarm_seams.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/control/queries.h"

namespace quorvel::control {
namespace {

// Cuts the fraction off: 1500 ms reads "1 s".
std::string seconds(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
}

}  // namespace

Result<Json> runOnJobTask(const PostJob& post, std::function<Result<Json>()> work, std::chrono::milliseconds wait) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    enum class State { kWaiting, kRunning, kDone, kDropped } state = State::kWaiting;
    std::optional<Result<Json>> result;
  };
  using State = Shared::State;
  // Owned by the caller and the job together, because the caller may return on a timeout while the
  // job is still queued or running.
  auto shared = std::make_shared<Shared>();
  post([shared, work = std::move(work)] {
    {
      std::lock_guard lock(shared->mutex);
      // The start here and the drop below are decided under one mutex, so a job reported as not
      // done can never begin later.
      if (shared->state == State::kDropped) return;
      shared->state = State::kRunning;
    }
    Result<Json> result = fail("the agent's job failed");
    try {
      // Runs without the mutex, so the caller can still time out and find kRunning.
      result = work();
    } catch (const std::exception& e) {
      result = fail(std::string("the agent's job failed: ") + e.what());
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->state = State::kDone;
    }
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // The predicate is tested before sleeping too, so a job that finished before the wait began is
  // not missed.
  if (shared->done.wait_for(lock, wait, [&] { return shared->state == State::kDone; })) return *shared->result;
  if (shared->state == State::kWaiting) {
    shared->state = State::kDropped;
    return fail("the agent was busy with another job for " + seconds(wait) + ": nothing was done; try again");
  }
  return fail("the agent is still at it after " + seconds(wait) + "; it goes on (see quorvelctl blocks)");
}

Json unblockAnswer(const std::vector<alarms::TrunkBlock>& unblocked) {
  Json list = Json::array();
  for (const alarms::TrunkBlock& b : unblocked) list.push_back(Json{{"trunk", b.trunk}, {"limit", b.value}});
  return Json{{"unblocked", std::move(list)}};
}

Result<Json> unblockNow(alarms::TrunkBlocker& blocker, const UnblockRequest& request) {
  std::vector<std::string> trunks;
  if (request.all) {
    // The names are gathered before putBack changes anything, each once: entries for A, B, A give
    // A, B.
    for (const alarms::TrunkBlock& b : blocker.blocks()) {
      if (std::find(trunks.begin(), trunks.end(), b.trunk) == trunks.end()) trunks.push_back(b.trunk);
    }
  } else {
    trunks.push_back(request.trunk);
  }
  std::vector<alarms::TrunkBlock> done;
  std::string failed;
  for (const std::string& trunk : trunks) {
    auto value = blocker.putBack(trunk);
    if (!value) {
      // A single trunk's error is the whole answer; with `all`, one failure must not keep the
      // remaining trunks from being tried.
      if (!request.all) return fail(value.error().text);
      failed += (failed.empty() ? "" : "; ") + value.error().text;
      continue;
    }
    alarms::TrunkBlock b;
    b.trunk = trunk;
    b.value = std::move(*value);
    done.push_back(std::move(b));
  }
  // If A fails and B succeeds, the error is A's text followed by "; put back: B".
  if (!failed.empty()) {
    std::string back;
    for (const alarms::TrunkBlock& b : done) back += (back.empty() ? "" : " ") + b.trunk;
    return fail(failed + (back.empty() ? std::string() : "; put back: " + back));
  }
  return unblockAnswer(done);
}

void agentAlarmSeams(PostJob post, alarms::TrunkBlocker& blocker, std::function<Result<Json>()> dryRun,
                     ControlSeams& seams, std::chrono::milliseconds wait) {
  // The blocker is held by reference and must outlive the seam and its posted jobs; the request is
  // copied into the job, which may outlast this call.
  seams.unblock = [post, &blocker, wait](const UnblockRequest& request) {
    return runOnJobTask(post, [&blocker, request] { return unblockNow(blocker, request); }, wait);
  };
  if (dryRun) {
    seams.check = [post, dryRun = std::move(dryRun), wait] { return runOnJobTask(post, dryRun, wait); };
  }
}

void offlineUnblockSeam(OfflineLedger ledger, ControlSeams& seams) {
  seams.unblock = [ledger = std::move(ledger)](const UnblockRequest& request) -> Result<Json> {
    // Held until the lambda returns, so it covers both the reading and the unblocking.
    alarms::LedgerLock lock = alarms::tryLockLedger(ledger.lockFile);
    if (!lock && lock.error().held) {
      return fail("the agent has started meanwhile and holds the trunk ledger: run the command again");
    }
    if (!lock) return fail(lock.error().text);
    // Read as it is first: a ledger that cannot be read stays where it is, untouched.
    if (auto readable = readLedger(ledger.ledger); !readable) return tl::unexpected(readable.error());
    alarms::TrunkBlocker blocker(alarms::TrunkBlockerDeps{
        ledger.runner, ledger.clock, [](Clock::Duration, std::function<void()>) {}, ledger.ledger,
        ledger.asteriskCli, ledger.lockFile});
    blocker.restoreAtStartup();  // the entries only: this blocker schedules nothing
    return unblockNow(blocker, request);
  };
}

}  // namespace quorvel::control
