// The route guard runs on the scheduler task: the count inside the alarm job, the
// restorations as one-shot jobs of the same scheduler, so they never overlap. The block list is
// still guarded by a mutex, held only around list changes and the durable save (a few
// milliseconds), never around a database query or an Asterisk command.
//
// A trunk shared by two routes may be blocked by the second while the first still holds it at
// 0. The second block then records the value the first one recorded, not the 0 it would read
// from Asterisk, and the trunk gets its limit back only when the last block on it ends, so
// overlapping blocks can never leave a trunk at 0 for good.
#include "agent/alarms/route_guard.h"

#include <algorithm>
#include <charconv>

#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::alarms {
namespace {

// Longest blocking time and window taken into account (about 114 years): keeps the
// arithmetic on instants and lifetimes far from overflow whatever a document says.
constexpr std::int64_t kMaxHours = 1'000'000;
constexpr std::int64_t kMaxMinutes = kMaxHours * 60;

std::int64_t toInt(const SqlValue& value) {
  if (!value) return 0;
  std::int64_t n = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  return ec == std::errc() && ptr == end ? n : 0;
}

// A column of a row as text; NULL cannot be read as text and is logged as the row's failure.
std::string columnText(const SqlRow& row, std::size_t column, bool& readable) {
  if (column < row.size() && row[column]) return *row[column];
  if (readable) log::printf("[!] %s: %s", "No puedo parsear resultados", "NULL where text was expected");
  readable = false;
  return {};
}

}  // namespace

std::string patternToRegex(std::string_view prefix, std::string_view pass) {
  std::string out = "^";
  out += prefix;
  for (char c : pass) {
    switch (c) {
      case 'X': out += "[0-9]"; break;
      case 'Z': out += "[1-9]"; break;
      case 'N': out += "[2-9]"; break;
      case '.': out += ".*"; break;
      default: out += c;
    }
  }
  out += "$";
  return out;
}

std::string officeHoursCondition(const std::vector<OpenItem>& openHours) {
  std::string out;
  for (const OpenItem& item : openHours) {
    if (!out.empty()) out += " OR ";
    out += "(TIME_TO_SEC(calldate)/60 BETWEEN " + std::to_string(item.StartMinute) + " AND " +
           std::to_string(item.EndMinute) + " AND DAYOFWEEK(calldate)=" + std::to_string(item.Day) + ")";
  }
  return out;
}

std::string routeUsageQuery(std::int64_t lastMinutes, std::string_view officeHours, std::size_t patterns) {
  std::string matches;
  for (std::size_t i = 0; i < patterns; ++i) matches += i ? " OR dst REGEXP ?" : "dst REGEXP ?";
  const std::string open(officeHours);
  return "SELECT COALESCE(SUM(CASE WHEN " + open + " THEN 1 ELSE 0 END),0) AS valopen,"
         "COALESCE(SUM(CASE WHEN " + open + " THEN 0 ELSE 1 END),0) AS valclosed "
         "FROM asteriskcdrdb.cdr WHERE calldate>=DATE_SUB(now(),INTERVAL " + std::to_string(lastMinutes) +
         " MINUTE) AND (" + matches + ")";
}

RouteGuard::RouteGuard(RouteGuardDeps deps) : deps_(std::move(deps)) {}

std::vector<TrunkBlock> RouteGuard::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

void RouteGuard::restoreAtStartup() {
  const std::int64_t now = nowUnix();
  std::vector<TrunkBlock> found = loadTrunkBlocks(deps_.blocksFile, now);
  {
    std::lock_guard lock(mutex_);
    blocks_ = found;
  }
  for (const TrunkBlock& b : found) {
    if (b.routeUntil > now) {
      const std::int64_t left = std::min(b.routeUntil - now, kMaxHours * 3600);
      if (!deps_.trafficCache.get(b.route)) deps_.trafficCache.set(b.route, "1", std::chrono::seconds(left));
    }
  }
  for (const TrunkBlock& b : found) {
    if (b.due <= now) {
      restore(b.trunk, b.route);
    } else {
      schedule(b.due, b.trunk, b.route);
    }
  }
}

Alarms RouteGuard::checkRouteAlarms(const AlertConfig& config, const std::string& serverId) {
  Alarms alarms;
  if (!config.Routes) return alarms;
  for (const RouteItem& route : *config.Routes) {
    if (!route.Enabled || deps_.trafficCache.get(route.Route)) continue;
    const auto [open, closed] = checkRouteUsage(route.Route, route.Last_minutes, config.OpenHours);
    const Clock::Duration lifetime =
        route.Block >= 1 ? Clock::Duration(std::chrono::hours(std::min(route.Block, kMaxHours)))
                         : Clock::Duration(std::chrono::minutes(std::clamp(route.Last_minutes, -kMaxMinutes, kMaxMinutes)));
    const std::string window = "," + std::to_string(route.Last_minutes);
    bool raised = false;
    if (route.Open_threshold > 0 && open > route.Open_threshold) {
      deps_.trafficCache.set(route.Route, "1", lifetime);
      alarms.push_back(Alarm{serverId, "traffic", route.Route, std::to_string(open) + window + ",open", config.Email});
      raised = true;
    }
    if (route.Closed_threshold > 0 && closed > route.Closed_threshold) {
      deps_.trafficCache.set(route.Route, "1", lifetime);
      alarms.push_back(
          Alarm{serverId, "traffic", route.Route, std::to_string(closed) + window + ",closed", config.Email});
      raised = true;
    }
    if (raised) disableTrunk(route.Route, route.Block);
  }
  return alarms;
}

std::pair<std::int64_t, std::int64_t> RouteGuard::checkRouteUsage(const std::string& route, std::int64_t lastMinutes,
                                                                  const List<OpenItem>& openHours) {
  auto lease = deps_.db.acquire();
  if (!lease) return {0, 0};
  auto patterns = lease->connection().query(kPatternQuery, {route});
  if (!patterns) {
    lease->discard();
    return {0, 0};
  }
  SqlParams regexes;
  for (const SqlRow& row : *patterns) {
    bool readable = true;
    std::string prefix = columnText(row, 0, readable);
    std::string pass = readable ? columnText(row, 1, readable) : std::string();
    regexes.emplace_back(patternToRegex(prefix, pass));
  }
  if (regexes.empty() || !openHours || openHours->empty()) return {0, 0};

  const std::string query = routeUsageQuery(std::clamp(lastMinutes, -kMaxMinutes, kMaxMinutes),
                                            officeHoursCondition(*openHours), regexes.size());
  if (deps_.debug) log::line(" [*] " + query);
  auto counts = lease->connection().query(query, regexes);
  if (!counts) {
    lease->discard();
    return {0, 0};
  }
  if (counts->empty() || counts->front().size() < 2) return {0, 0};
  return {toInt(counts->front()[0]), toInt(counts->front()[1])};
}

std::string RouteGuard::cli(const std::string& command, bool* succeeded) {
  auto outcome = deps_.runner.run(deps_.asteriskCli, {"-rx", command}, kAsteriskCliLimits);
  if (succeeded != nullptr) *succeeded = outcome && outcome->succeeded();
  return outcome ? trimSpace(outcome->output) : std::string();
}

void RouteGuard::disableTrunk(const std::string& route, std::int64_t hours) {
  if (hours < 1) return;
  auto rows = deps_.db.query(kTrunkQuery, {route});
  if (!rows) return;
  const std::int64_t due = nowUnix() + std::min(hours, kMaxHours) * 3600;
  for (const SqlRow& row : *rows) {
    bool readable = true;
    const std::string trunk = columnText(row, 0, readable);
    if (trunk.empty()) continue;  // no variable to set

    // The limit to put back: the one already recorded when another block holds this trunk at 0.
    std::optional<std::string> value;
    {
      std::lock_guard lock(mutex_);
      for (const TrunkBlock& b : blocks_) {
        if (b.trunk == trunk) value = b.value;
      }
    }
    if (!value) {
      const std::string name = "OUTMAXCHANS_" + trunk;
      value = globalVariableValue(
          runAsteriskCmd(deps_.runner, "dialplan show globals", globalVariableFilter(name), deps_.asteriskCli));
      if (!value) value = std::string(kNoLimitValue);
    }

    {
      std::lock_guard lock(mutex_);
      std::vector<TrunkBlock> next = blocks_;
      std::erase_if(next, [&](const TrunkBlock& b) { return b.trunk == trunk && b.route == route; });
      next.push_back(TrunkBlock{trunk, *value, due, route, due});
      if (Status saved = saveTrunkBlocks(deps_.blocksFile, next); !saved) {
        // Without the record a restart would lose the limit for good: leave the trunk alone.
        log::printf("[!] %s: %s", ("Not disabling trunk " + trunk).c_str(), saved.error().text.c_str());
        continue;
      }
      blocks_ = std::move(next);
    }
    log::line(" [*] Disabling trunk " + trunk);
    log::line(" [=] " + cli("dialplan set global OUTMAXCHANS_" + trunk + " 0"));
    schedule(due, trunk, route);
  }
}

void RouteGuard::schedule(std::int64_t dueUnix, const std::string& trunk, const std::string& route) {
  // A record edited by hand may hold any number; keep the instant within the clock's range.
  const std::int64_t now = nowUnix();
  dueUnix = std::clamp(dueUnix, now, now + kMaxHours * 3600);
  deps_.scheduleAt(Clock::WallTime(std::chrono::seconds(dueUnix)), [this, trunk, route] { restore(trunk, route); });
}

void RouteGuard::restore(const std::string& trunk, const std::string& route) {
  std::optional<TrunkBlock> mine;
  bool othersHoldIt = false;
  {
    std::lock_guard lock(mutex_);
    for (const TrunkBlock& b : blocks_) {
      if (b.trunk != trunk) continue;
      if (b.route == route) {
        mine = b;
      } else {
        othersHoldIt = true;
      }
    }
  }
  if (!mine) return;  // restored already
  if (mine->due > nowUnix()) {
    schedule(mine->due, trunk, route);  // blocked again meanwhile
    return;
  }
  if (!othersHoldIt && !enableTrunk(trunk, mine->value)) {
    deps_.scheduleAt(deps_.clock.wallTime() + kRestoreRetry, [this, trunk, route] { restore(trunk, route); });
    return;
  }
  std::lock_guard lock(mutex_);
  std::erase_if(blocks_, [&](const TrunkBlock& b) { return b.trunk == trunk && b.route == route; });
  if (Status saved = saveTrunkBlocks(deps_.blocksFile, blocks_); !saved) {
    // The limit is back; a stale entry only restores the same value once more after a restart.
    log::printf("[!] %s: %s", "Trunk blocks", saved.error().text.c_str());
  }
}

bool RouteGuard::enableTrunk(const std::string& trunk, const std::string& value) {
  log::line(" [*] Re enabling trunk " + trunk);
  bool succeeded = false;
  log::line(" [=] " + cli("dialplan set global OUTMAXCHANS_" + trunk + " " + value, &succeeded));
  if (!succeeded) log::printf("[!] %s: %s", ("Re enabling trunk " + trunk).c_str(), "Asterisk did not answer; trying again");
  return succeeded;
}

}  // namespace quorvel::alarms
