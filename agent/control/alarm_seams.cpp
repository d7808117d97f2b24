#include "agent/control/alarm_seams.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/alarms/alert_config_json.h"
#include "agent/alarms/check_state.h"
#include "agent/control/queries.h"
#include "agent/core/process_state.h"
#include "common/files.h"
#include "common/host_settings.h"
#include "common/server_id.h"

namespace quorvel::control {
namespace {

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
  auto shared = std::make_shared<Shared>();
  post([shared, work = std::move(work)] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->state == State::kDropped) return;
      shared->state = State::kRunning;
    }
    Result<Json> result = fail("the agent's job failed");
    try {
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
      if (!request.all) return fail(value.error().text);
      failed += (failed.empty() ? "" : "; ") + value.error().text;
      continue;
    }
    alarms::TrunkBlock b;
    b.trunk = trunk;
    b.value = std::move(*value);
    done.push_back(std::move(b));
  }
  if (!failed.empty()) {
    std::string back;
    for (const alarms::TrunkBlock& b : done) back += (back.empty() ? "" : " ") + b.trunk;
    return fail(failed + (back.empty() ? std::string() : "; put back: " + back));
  }
  return unblockAnswer(done);
}

void agentAlarmSeams(PostJob post, alarms::TrunkBlocker& blocker, std::function<Result<Json>()> dryRun,
                     ControlSeams& seams, std::chrono::milliseconds wait) {
  seams.unblock = [post, &blocker, wait](const UnblockRequest& request) {
    return runOnJobTask(post, [&blocker, request] { return unblockNow(blocker, request); }, wait);
  };
  if (dryRun) {
    seams.check = [post, dryRun = std::move(dryRun), wait] { return runOnJobTask(post, dryRun, wait); };
  }
}

void offlineUnblockSeam(OfflineLedger ledger, ControlSeams& seams) {
  seams.unblock = [ledger = std::move(ledger)](const UnblockRequest& request) -> Result<Json> {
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

Json checkAnswer(const alarms::DryRunResult& result) {
  Json alarms = Json::array();
  for (const alarms::Alarm& a : result.alarms) alarms.push_back({{"type", a.Type}, {"item", a.Item}, {"value", a.Value}});
  Json routes = Json::array();
  for (const alarms::DryRunRoute& r : result.routes) {
    routes.push_back({{"route", r.route},
                      {"open", r.usage.open},
                      {"closed", r.usage.closed},
                      {"open_threshold", r.openThreshold},
                      {"closed_threshold", r.closedThreshold}});
  }
  return Json{{"alarms", std::move(alarms)}, {"routes", std::move(routes)}, {"problems", result.problems}};
}

void offlineCheckSeam(OfflineCheck check, ControlSeams& seams) {
  seams.check = [check = std::move(check)]() -> Result<Json> {
    auto text = readWholeFile(check.confFile);
    if (!text) return fail("cannot read the alert configuration " + check.confFile + ": " + text.error().text);
    auto config = alarms::decodeAlertConfig(*text);
    if (!config) return fail("the alert configuration " + check.confFile + " cannot be parsed: " + config.error().text);
    const std::int64_t now = unixSeconds(check.clock.wallTime());
    auto read = alarms::readCheckState(check.stateFile, now);
    if (!read) return fail("cannot read the check state " + check.stateFile + ": " + read.error().text);
    const alarms::CheckState state = read->value_or(alarms::CheckState{});
    auto suppressed = [now](const std::vector<alarms::Suppression>& list) {
      return [&list, now](const std::string& key) {
        return std::any_of(list.begin(), list.end(),
                           [&](const alarms::Suppression& s) { return s.key == key && s.until > now; });
      };
    };
    std::vector<std::string> problems;
    std::string serverId;
    if (auto id = readServerId(check.paths)) {
      serverId = std::move(*id);
    } else {
      problems.push_back("no server id: " + id.error().text);
    }
    std::optional<DbPool> db;
    std::string noDb;
    if (check.database) {
      db.emplace(*check.database);
    } else if (auto password = readMysqlPassword(check.paths)) {
      db.emplace(pbxDatabase(std::move(*password)));
    } else {
      noDb = "cannot read the database password from " + check.paths.settingsFile;
    }
    std::optional<alarms::SqlRouteCounts> counts;
    if (db) counts.emplace(*db, false);
    ProcessRunner& runner = check.runner;
    alarms::DryRunInput input{*config, serverId, check.clock, suppressed(state.disk), suppressed(state.traffic),
                              check.diskUsage ? check.diskUsage
                                              : alarms::DiskUsageOf([](const std::string& path) { return stats::DiskUsage(path); }),
                              [&runner](const std::string& name) { return core::isServiceUp(runner, name); },
                              state.processes, state.lastLogin, check.auditLog,
                              counts ? &*counts : nullptr, noDb};
    alarms::DryRunResult result = alarms::dryRun(input);
    result.problems.insert(result.problems.begin(), problems.begin(), problems.end());
    return checkAnswer(result);
  };
}

}  // namespace quorvel::control
