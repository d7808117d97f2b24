// The route guard runs on the scheduler task: the count inside the alarm job, the
// restorations as one-shot jobs of the same scheduler, so they never overlap. The block list is
// still guarded by a mutex, held only around list changes and the durable save (a few
// milliseconds), never around a database query or an Asterisk command.
//
// A trunk shared by two routes may be blocked by the second while the first still holds it at
// 0. The second block then records the value the first one recorded, not the 0 it would read
// from Asterisk, and the trunk gets its limit back only when the last block on it ends, so
// overlapping blocks can never leave a trunk at 0 for good.
//
// A restoration waits for the block's length of monotonic time, like every timer of the
// scheduler: a wall clock stepped back keeps no trunk blocked longer. The wall-clock due time in
// the file only serves the next start, which turns it into a delay again.
//
// One route must never keep the others from being examined: a caller chooses the dialled
// number, so a route whose pattern repeats a group (prefix "(1+)+") can make its count crawl
// through the call records at the regular expression engine's match limit, about 0.1 s per
// record. Every statement of the cycle runs on one connection whose session carries the
// server's statement limit (MysqlConfig::statementTimeout, 8 s), so such a count ends on the
// server with error 1969 and the next route is counted on the same connection.
//
// Telling one bad route from a database that is gone, after a statement failed:
//   - the server answered with an error of its own: the database is there; only this route's
//     check failed;
//   - the client gave up (read limit, connection lost): a new connection is opened, once, and
//     asked to KILL QUERY the old connection's statement, so that nothing abandoned goes on
//     running in the PBX's database. When that works, the database is there and this route
//     alone failed (a connection that had gone stale fails a cheap statement: the route is then
//     examined again, once per cycle); when it fails, the database is gone, and the routes left
//     wait for the next cycle. A database that is stopped or frozen so costs a cycle one
//     failed statement and one failed connection, not one per route.
// A route left unexamined is examined again at the next cycle. So that many failing routes keep
// the cycle within its bound too, no route is started once the cycle has spent
// kRouteCheckBudget on route checks: the routes left are the first ones of the next cycle, and
// the alarms still come out in route order. A pattern the database refuses
// (a "+" at the start is no valid regular expression) is no failure either: it is left out of
// its route's count, which still counts the route's other patterns.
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
  std::vector<TrunkBlock> out;
  for (const HeldBlock& b : blocks_) out.push_back(b.record);
  return out;
}

Status RouteGuard::save(const std::vector<HeldBlock>& blocks) const {
  std::vector<TrunkBlock> records;
  for (const HeldBlock& b : blocks) records.push_back(b.record);
  return saveTrunkBlocks(deps_.blocksFile, records);
}

void RouteGuard::restoreAtStartup() {
  const std::int64_t now = nowUnix();
  std::vector<TrunkBlock> found = loadTrunkBlocks(deps_.blocksFile, now);
  std::vector<HeldBlock> held;
  {
    std::lock_guard lock(mutex_);
    for (TrunkBlock& b : found) held.push_back(HeldBlock{std::move(b), nextGeneration_++});
    blocks_ = held;
  }
  for (const HeldBlock& h : held) {
    const TrunkBlock& b = h.record;
    if (b.routeUntil > now) {
      const std::int64_t left = std::min(b.routeUntil - now, kMaxHours * 3600);
      if (!deps_.trafficCache.get(b.route)) deps_.trafficCache.set(b.route, "1", std::chrono::seconds(left));
    }
  }
  // Run by the scheduler, not here: with a PBX that hangs, each one costs a CLI limit.
  for (const HeldBlock& h : held) {
    const std::int64_t left = std::clamp<std::int64_t>(h.record.due - now, 0, kMaxHours * 3600);
    schedule(std::chrono::seconds(left), h.record.trunk, h.record.route, h.generation);
  }
}

// The cycle's one connection, opened at first use and given back to the pool at the end, and
// the rule that tells one route's failure from a database that is gone.
class RouteGuard::CycleDb {
 public:
  explicit CycleDb(DbPool& pool) : pool_(pool) {}

  Result<MysqlConnection*> connection() {
    if (!lease_) {
      auto lease = pool_.acquire();
      if (!lease) return tl::unexpected(lease.error());
      lease_.emplace(std::move(*lease));
    }
    return &lease_->connection();
  }

  // After a statement on connection() failed with `error`: whether the database still answers,
  // and with it whether the connection was replaced by a new one.
  struct Verdict {
    bool answers = false;
    bool replaced = false;
  };
  Verdict judge(const Error& error) {
    if (serverAnswered(error)) return Verdict{true, false};
    const std::int64_t lost = lease_ ? static_cast<std::int64_t>(lease_->connection().id()) : 0;
    if (lease_) {
      lease_->discard();
      lease_.reset();
    }
    auto fresh = pool_.acquireNew();
    if (!fresh) return Verdict{false, false};
    if (lost != 0) {
      // Ends what the server may still run for the connection given up on; an unknown id (the
      // server already ended it) is an answer too.
      auto killed = fresh->connection().query("KILL QUERY ?", {lost});
      if (!killed && !serverAnswered(killed.error())) {
        fresh->discard();
        return Verdict{false, false};
      }
    }
    lease_.emplace(std::move(*fresh));
    return Verdict{true, true};
  }

 private:
  DbPool& pool_;
  std::optional<DbPool::Lease> lease_;
};

namespace {

constexpr const char* kCountStep = "count query";

}  // namespace

Alarms RouteGuard::checkRouteAlarms(const AlertConfig& config, const std::string& serverId) {
  if (!config.Routes) return {};
  const std::vector<RouteItem>& routes = *config.Routes;
  auto configured = [&](const std::string& name) {
    return std::any_of(routes.begin(), routes.end(), [&](const RouteItem& r) { return r.Route == name; });
  };
  std::erase_if(refused_, [&](const auto& entry) { return !configured(entry.first); });
  std::erase_if(failing_, [&](const auto& entry) { return !configured(entry.first); });

  // Start where the last cycle stopped; the alarms still go out in route order.
  std::size_t first = 0;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].Route == resumeAt_) {
      first = i;
      break;
    }
  }
  resumeAt_.clear();
  std::vector<Alarms> raised(routes.size());
  CycleDb db(deps_.db);
  const Clock::MonoTime began = deps_.clock.monotonicTime();
  enum class Stop { kNo, kDatabaseGone, kOutOfTime } stop = Stop::kNo;
  bool retried = false;  // a route examined again after its connection went stale
  std::size_t leftOut = 0;

  for (std::size_t k = 0; k < routes.size(); ++k) {
    const std::size_t index = (first + k) % routes.size();
    const RouteItem& route = routes[index];
    if (!route.Enabled || deps_.trafficCache.get(route.Route)) continue;
    if (stop == Stop::kNo && deps_.clock.monotonicTime() - began >= kRouteCheckBudget) stop = Stop::kOutOfTime;
    if (stop != Stop::kNo) {
      if (resumeAt_.empty()) resumeAt_ = route.Route;
      ++leftOut;
      continue;
    }
    Examined examined = examine(route.Route, route.Last_minutes, config.OpenHours, db);
    if (examined.kind == Examined::Kind::kRouteFailed && examined.connectionLost &&
        examined.failure.step != kCountStep && !retried) {
      retried = true;
      examined = examine(route.Route, route.Last_minutes, config.OpenHours, db);
    }
    if (examined.kind == Examined::Kind::kDatabaseGone) {
      log::printf("[!] %s: %s: %s", ("Route " + route.Route).c_str(), examined.failure.step.c_str(),
                  examined.failure.error.text.c_str());
      stop = Stop::kDatabaseGone;
      resumeAt_ = route.Route;
      continue;
    }
    if (examined.kind == Examined::Kind::kRouteFailed) {
      noteFailure(route.Route, examined.failure);
      continue;
    }
    failing_.erase(route.Route);

    const auto [open, closed] = examined.usage;
    const Clock::Duration lifetime =
        route.Block >= 1 ? Clock::Duration(std::chrono::hours(std::min(route.Block, kMaxHours)))
                         : Clock::Duration(std::chrono::minutes(std::clamp(route.Last_minutes, -kMaxMinutes, kMaxMinutes)));
    const std::string window = "," + std::to_string(route.Last_minutes);
    Alarms& alarms = raised[index];
    if (route.Open_threshold > 0 && open > route.Open_threshold) {
      deps_.trafficCache.set(route.Route, "1", lifetime);
      alarms.push_back(Alarm{serverId, "traffic", route.Route, std::to_string(open) + window + ",open", config.Email});
    }
    if (route.Closed_threshold > 0 && closed > route.Closed_threshold) {
      deps_.trafficCache.set(route.Route, "1", lifetime);
      alarms.push_back(
          Alarm{serverId, "traffic", route.Route, std::to_string(closed) + window + ",closed", config.Email});
    }
    if (!alarms.empty() && !blockTrunks(route.Route, route.Block, db)) stop = Stop::kDatabaseGone;
  }
  if (leftOut > 0) {
    log::printf("[!] %s: %zu route(s) left for the next cycle",
                stop == Stop::kOutOfTime ? "Route guard: out of time" : "Route guard: the database failed", leftOut);
  }
  Alarms out;
  for (Alarms& alarms : raised) {
    for (Alarm& a : alarms) out.push_back(std::move(a));
  }
  return out;
}

void RouteGuard::noteFailure(const std::string& route, const StepFailure& failure) {
  const Clock::MonoTime now = deps_.clock.monotonicTime();
  auto [entry, first] = failing_.try_emplace(route, now);
  if (!first && now - entry->second < kRouteFailureLogEvery) return;
  entry->second = now;
  log::printf(" [!] Route %s not examined: %s: %s", route.c_str(), failure.step.c_str(), failure.error.text.c_str());
}

std::pair<std::int64_t, std::int64_t> RouteGuard::checkRouteUsage(const std::string& route, std::int64_t lastMinutes,
                                                                  const List<OpenItem>& openHours) {
  CycleDb db(deps_.db);
  const Examined examined = examine(route, lastMinutes, openHours, db);
  if (examined.kind != Examined::Kind::kCounted) {
    log::printf("[!] %s: %s: %s", ("Route " + route).c_str(), examined.failure.step.c_str(),
                examined.failure.error.text.c_str());
  }
  return examined.usage;
}

RouteGuard::Examined RouteGuard::examine(const std::string& route, std::int64_t lastMinutes,
                                         const List<OpenItem>& openHours, CycleDb& db) {
  Examined out;
  auto conn = db.connection();
  if (!conn) {
    out.kind = Examined::Kind::kDatabaseGone;
    out.failure = StepFailure{"database", conn.error()};
    return out;
  }
  // The statements of the count are gone once countUsage returns: only then may the judgement
  // close the connection they were prepared on.
  auto counted = countUsage(route, lastMinutes, openHours, **conn);
  if (counted) {
    out.usage = *counted;
    return out;
  }
  out.failure = std::move(counted.error());
  const CycleDb::Verdict verdict = db.judge(out.failure.error);
  out.kind = verdict.answers ? Examined::Kind::kRouteFailed : Examined::Kind::kDatabaseGone;
  out.connectionLost = verdict.replaced;
  return out;
}

tl::expected<RouteGuard::Usage, RouteGuard::StepFailure> RouteGuard::countUsage(const std::string& route,
                                                                                std::int64_t lastMinutes,
                                                                                const List<OpenItem>& openHours,
                                                                                MysqlConnection& conn) {
  const std::string about = "Route " + route;
  auto failed = [](const char* step, const Error& error) { return tl::unexpected(StepFailure{step, error}); };
  auto patterns = conn.query(kPatternQuery, {route});
  if (!patterns) return failed("dial patterns", patterns.error());
  struct Pattern {
    std::string shown;  // prefix|pass, as the administrator wrote it
    std::string regex;
  };
  std::vector<Pattern> candidates;
  for (const SqlRow& row : *patterns) {
    bool readable = true;
    std::string prefix = columnText(row, 0, readable);
    std::string pass = readable ? columnText(row, 1, readable) : std::string();
    candidates.push_back(Pattern{prefix + "|" + pass, patternToRegex(prefix, pass)});
  }
  if (candidates.empty() || !openHours || openHours->empty()) return Usage{0, 0};

  auto check = conn.prepare(kRegexCheckQuery);
  if (!check) return failed("checking dial patterns", check.error());
  SqlParams regexes;
  std::vector<std::string> refused;
  const auto before = refused_.find(route);
  auto newlyRefused = [&](const std::string& regex) {
    return before == refused_.end() || std::find(before->second.begin(), before->second.end(), regex) == before->second.end();
  };
  for (const Pattern& p : candidates) {
    auto checked = check->query({p.regex});
    if (checked) {
      regexes.emplace_back(p.regex);
      continue;
    }
    if (!check->serverRefused()) return failed("checking dial patterns", checked.error());
    if (newlyRefused(p.regex)) {
      log::printf(" [!] %s: dial pattern %s (%s) left out: %s", about.c_str(), p.shown.c_str(), p.regex.c_str(),
                  checked.error().text.c_str());
    }
    refused.push_back(p.regex);
  }
  if (refused.empty()) {
    refused_.erase(route);
  } else {
    refused_[route] = std::move(refused);
  }
  if (regexes.empty()) return Usage{0, 0};

  const std::string query = routeUsageQuery(std::clamp(lastMinutes, -kMaxMinutes, kMaxMinutes),
                                            officeHoursCondition(*openHours), regexes.size());
  if (deps_.debug) log::line(" [*] " + query);
  auto count = conn.prepare(query);
  if (!count) return failed(kCountStep, count.error());
  auto counts = count->query(regexes);
  if (!counts) return failed(kCountStep, counts.error());
  if (counts->empty() || counts->front().size() < 2) return Usage{0, 0};
  return Usage{toInt(counts->front()[0]), toInt(counts->front()[1])};
}

std::string RouteGuard::cli(const std::string& command, bool* succeeded) {
  auto outcome = deps_.runner.run(deps_.asteriskCli, {"-rx", command}, kAsteriskCliLimits);
  if (succeeded != nullptr) *succeeded = outcome && outcome->succeeded();
  return outcome ? trimSpace(outcome->output) : std::string();
}

void RouteGuard::disableTrunk(const std::string& route, std::int64_t hours) {
  CycleDb db(deps_.db);
  blockTrunks(route, hours, db);
}

bool RouteGuard::blockTrunks(const std::string& route, std::int64_t hours, CycleDb& db) {
  if (hours < 1) return true;
  // The trunk query joins three small tables: a connection that had gone stale is the one
  // reason for a client failure while the database answers, so it runs once more on the new one.
  Result<SqlRows> rows = fail("not run");
  bool gone = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = db.connection();
    if (!conn) {
      rows = tl::unexpected(conn.error());
      gone = true;
      break;
    }
    rows = (*conn)->query(kTrunkQuery, {route});
    if (rows) break;
    const CycleDb::Verdict verdict = db.judge(rows.error());
    gone = !verdict.answers;
    if (!verdict.replaced) break;
  }
  if (!rows) {
    log::printf("[!] %s: %s: %s", ("Route " + route).c_str(), "trunks", rows.error().text.c_str());
    return !gone;
  }
  const std::int64_t seconds = std::min(hours, kMaxHours) * 3600;
  const std::int64_t due = nowUnix() + seconds;
  for (const SqlRow& row : *rows) {
    bool readable = true;
    const std::string trunk = columnText(row, 0, readable);
    if (trunk.empty()) continue;  // no variable to set

    // The limit to put back: the one already recorded when another block holds this trunk at 0.
    std::optional<std::string> value;
    {
      std::lock_guard lock(mutex_);
      for (const HeldBlock& b : blocks_) {
        if (b.record.trunk == trunk) value = b.record.value;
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
      std::erase_if(next, [&](const HeldBlock& b) { return b.record.trunk == trunk && b.record.route == route; });
      generation = nextGeneration_++;
      next.push_back(HeldBlock{TrunkBlock{trunk, *value, due, route, due}, generation});
      if (Status saved = save(next); !saved) {
        // Without the record a restart would lose the limit for good: leave the trunk alone.
        log::printf("[!] %s: %s", ("Not disabling trunk " + trunk).c_str(), saved.error().text.c_str());
        continue;
      }
      blocks_ = std::move(next);
    }
    log::line(" [*] Disabling trunk " + trunk);
    log::line(" [=] " + cli("dialplan set global OUTMAXCHANS_" + trunk + " 0"));
    schedule(std::chrono::seconds(seconds), trunk, route, generation);
  }
  return true;
}

void RouteGuard::schedule(Clock::Duration delay, const std::string& trunk, const std::string& route,
                          std::uint64_t generation) {
  deps_.scheduleAfter(delay, [this, trunk, route, generation] { restore(trunk, route, generation); });
}

void RouteGuard::restore(const std::string& trunk, const std::string& route, std::uint64_t generation) {
  std::optional<TrunkBlock> mine;
  bool othersHoldIt = false;
  {
    std::lock_guard lock(mutex_);
    for (const HeldBlock& b : blocks_) {
      if (b.record.trunk != trunk) continue;
      if (b.record.route != route) {
        othersHoldIt = true;
      } else if (b.generation == generation) {
        mine = b.record;
      }
    }
  }
  if (!mine) return;  // restored already, or blocked again meanwhile: the later block's job restores it
  if (!othersHoldIt && !enableTrunk(trunk, mine->value)) {
    schedule(kRestoreRetry, trunk, route, generation);
    return;
  }
  std::lock_guard lock(mutex_);
  std::erase_if(blocks_, [&](const HeldBlock& b) { return b.generation == generation; });
  if (Status saved = save(blocks_); !saved) {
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
