// The blocker runs on the scheduler task: blocks from the alarm job, restorations as one-shot
// jobs of the same scheduler, so they never overlap. The block list is still guarded by a mutex,
// held only around list changes and the durable save (a few milliseconds), never around an
// Asterisk command.
//
// A trunk shared by two routes may be blocked by the second while the first still holds it at
// 0. The second block then records the value the first one recorded, not the 0 it would read
// from Asterisk, and the trunk gets its limit back only when the last block on it ends, so
// overlapping blocks can never leave a trunk at 0 for good.
//
// A restoration waits for the block's length of monotonic time, like every timer of the
// scheduler: a wall clock stepped back keeps no trunk blocked longer. The wall-clock due time in
// the file only serves the next start, which turns it into a delay again.
#include "agent/alarms/trunk_blocker.h"

#include <algorithm>
#include <optional>

#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::alarms {

TrunkBlocker::TrunkBlocker(TrunkBlockerDeps deps) : deps_(std::move(deps)) {}

std::vector<TrunkBlock> TrunkBlocker::blocks() const {
  std::lock_guard lock(mutex_);
  std::vector<TrunkBlock> out;
  for (const HeldBlock& b : blocks_) out.push_back(b.record);
  return out;
}

Status TrunkBlocker::save(const std::vector<HeldBlock>& blocks) const {
  std::vector<TrunkBlock> records;
  for (const HeldBlock& b : blocks) records.push_back(b.record);
  return saveTrunkBlocks(deps_.blocksFile, records);
}

Status TrunkBlocker::holdLedger(Clock::Duration wait) {
  LedgerLock lock = lockLedger(deps_.lockFile, deps_.clock, wait);
  if (!lock) return fail(lock.error().text);
  ledgerLock_ = std::move(*lock);
  return {};
}

void TrunkBlocker::restoreAtStartup() {
  const std::int64_t now = nowUnix();
  std::vector<TrunkBlock> found = loadTrunkBlocks(deps_.blocksFile, now);
  std::vector<HeldBlock> held;
  {
    std::lock_guard lock(mutex_);
    for (TrunkBlock& b : found) held.push_back(HeldBlock{std::move(b), nextGeneration_++});
    blocks_ = held;
  }
  // Run by the scheduler, not here: with a PBX that hangs, each one costs a CLI limit.
  for (const HeldBlock& h : held) {
    const std::int64_t left = std::clamp<std::int64_t>(h.record.due - now, 0, kMaxBlockHours * 3600);
    schedule(std::chrono::seconds(left), h.record.trunk, h.record.route, h.generation);
  }
}

std::vector<BlockedTrunk> TrunkBlocker::block(const BlockOrder& order, const std::vector<std::string>& trunks) {
  const std::int64_t seconds = std::clamp<std::int64_t>(order.until - order.since, 0, kMaxBlockHours * 3600);
  std::vector<BlockedTrunk> out;
  for (const std::string& trunk : trunks) {
    // The limit to put back: the one already recorded when another block holds this trunk at 0.
    std::optional<std::string> value;
    BlockedTrunk blocked{trunk, {}};
    {
      std::lock_guard lock(mutex_);
      for (const HeldBlock& b : blocks_) {
        if (b.record.trunk != trunk) continue;
        value = b.record.value;
        std::vector<std::string>& others = blocked.alsoBlockedBy;
        if (b.record.route != order.route && std::find(others.begin(), others.end(), b.record.route) == others.end()) {
          others.push_back(b.record.route);
        }
      }
    }
    if (!value) {
      const std::string name = "OUTMAXCHANS_" + trunk;
      auto shown = runAsteriskCmdChecked(deps_.runner, "dialplan show globals", globalVariableFilter(name),
                                         deps_.asteriskCli);
      if (!shown) {
        // Whatever it printed is no reading of the limit: recording it would lose the limit.
        log::printf(" [!] %s: %s", ("Not disabling trunk " + trunk).c_str(),
                    ("Asterisk did not show its limit: " + shown.error().text).c_str());
        continue;
      }
      value = globalVariableValue(*shown).value_or(std::string(kNoLimitValue));
    }

    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      std::vector<HeldBlock> next = blocks_;
      std::erase_if(next, [&](const HeldBlock& b) { return b.record.trunk == trunk && b.record.route == order.route; });
      generation = nextGeneration_++;
      next.push_back(HeldBlock{TrunkBlock{trunk, *value, order.until, order.route, order.until, order.since}, generation});
      if (Status saved = save(next); !saved) {
        // Without the record a restart would lose the limit for good: leave the trunk alone.
        log::printf("[!] %s: %s", ("Not disabling trunk " + trunk).c_str(), saved.error().text.c_str());
        continue;
      }
      blocks_ = std::move(next);
    }
    log::line(" [*] Disabling trunk " + trunk);
    log::line(" [=] " + cli("dialplan set global OUTMAXCHANS_" + trunk + " 0").output);
    schedule(std::chrono::seconds(seconds), trunk, order.route, generation);
    out.push_back(std::move(blocked));
  }
  return out;
}

Result<std::string> TrunkBlocker::putBack(const std::string& trunk) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    for (const HeldBlock& b : blocks_) {
      if (b.record.trunk == trunk && !value) value = b.record.value;
    }
  }
  if (!value) return fail("trunk " + trunk + " is not blocked");
  if (!enableTrunk(trunk, *value)) return fail("Asterisk did not put the limit of trunk " + trunk + " back");
  std::lock_guard lock(mutex_);
  std::erase_if(blocks_, [&](const HeldBlock& b) { return b.record.trunk == trunk; });
  if (Status saved = save(blocks_); !saved) {
    // The limit is back; a stale entry only restores the same value once more after a restart.
    log::printf("[!] %s: %s", "Trunk blocks", saved.error().text.c_str());
  }
  log::line(" [*] Trunk " + trunk + " unblocked by quorvelctl: limit " + *value + " put back");
  return *value;
}

Status TrunkBlocker::putBackAll() {
  std::vector<std::string> trunks;
  for (const TrunkBlock& b : blocks()) {
    if (std::find(trunks.begin(), trunks.end(), b.trunk) == trunks.end()) trunks.push_back(b.trunk);
  }
  std::string notBack;
  for (const std::string& trunk : trunks) {
    if (!putBack(trunk)) notBack += (notBack.empty() ? "" : " ") + trunk;
  }
  if (!notBack.empty()) return fail("trunks not put back: " + notBack);
  return {};
}

TrunkBlocker::CliRun TrunkBlocker::cli(const std::string& command) {
  auto outcome = deps_.runner.run(deps_.asteriskCli, {"-rx", command}, kAsteriskCliLimits);
  if (!outcome) return CliRun{};
  return CliRun{trimSpace(outcome->output), outcome->succeeded()};
}

void TrunkBlocker::schedule(Clock::Duration delay, const std::string& trunk, const std::string& route,
                            std::uint64_t generation) {
  deps_.scheduleAfter(delay, [this, trunk, route, generation] { restore(trunk, route, generation); });
}

void TrunkBlocker::restore(const std::string& trunk, const std::string& route, std::uint64_t generation) {
  std::optional<TrunkBlock> mine;
  std::vector<std::string> others;  // the other routes that still block the trunk
  {
    std::lock_guard lock(mutex_);
    for (const HeldBlock& b : blocks_) {
      if (b.record.trunk != trunk) continue;
      if (b.record.route != route) {
        if (std::find(others.begin(), others.end(), b.record.route) == others.end()) others.push_back(b.record.route);
      } else if (b.generation == generation) {
        mine = b.record;
      }
    }
  }
  if (!mine) return;  // restored already, or blocked again meanwhile: the later block's job restores it
  if (others.empty()) {
    if (!enableTrunk(trunk, mine->value)) {
      log::printf("[!] %s: %s", ("Re enabling trunk " + trunk).c_str(), "Asterisk did not answer; trying again");
      schedule(kRestoreRetry, trunk, route, generation);
      return;
    }
    log::line(log::Priority::kNotice, " [*] Trunk " + trunk + " restored: limit \"" + mine->value +
                                          "\" put back at the end of the block of route " + route);
  } else {
    std::string names;
    for (const std::string& other : others) names += (names.empty() ? "" : ", ") + other;
    log::line(log::Priority::kNotice, " [*] Trunk " + trunk + " stays at 0 at the end of the block of route " +
                                          route + ": route " + names + " still blocks it");
  }
  std::lock_guard lock(mutex_);
  std::erase_if(blocks_, [&](const HeldBlock& b) { return b.generation == generation; });
  if (Status saved = save(blocks_); !saved) {
    // The limit is back; a stale entry only restores the same value once more after a restart.
    log::printf("[!] %s: %s", "Trunk blocks", saved.error().text.c_str());
  }
}

bool TrunkBlocker::enableTrunk(const std::string& trunk, const std::string& value) {
  log::line(" [*] Re enabling trunk " + trunk);
  const CliRun run = cli("dialplan set global OUTMAXCHANS_" + trunk + " " + value);
  log::line(" [=] " + run.output);
  return run.succeeded;
}

}  // namespace quorvel::alarms
