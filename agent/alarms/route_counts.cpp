// One route must never keep the others from being examined: a caller chooses the dialled
// number, so a route whose pattern repeats a group (prefix "(1+)+") can make its count crawl
// through the call records at the regular expression engine's match limit, about 0.1 s per
// record. Every statement of a cycle runs on one connection whose session carries the server's
// statement limit (MysqlConfig::statementTimeout, 8 s), so such a count ends on the server
// with error 1969 and the next route is counted on the same connection.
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
// A pattern the database refuses (a "+" at the start is no valid regular expression) is no
// failure either: it is left out of its route's count, which still counts the route's other
// patterns.
#include "agent/alarms/route_counts.h"

#include <algorithm>
#include <charconv>

#include "agent/alarms/route_decision.h"
#include "common/log.h"

namespace quorvel::alarms {
namespace {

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

// The cycle's one connection, opened at first use and given back to the pool at the end, and
// the rule that tells one route's failure from a database that is gone.
class SqlRouteCounts::CycleDb {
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

  bool retried = false;  // a statement run again on a new connection in this cycle

 private:
  DbPool& pool_;
  std::optional<DbPool::Lease> lease_;
};

SqlRouteCounts::SqlRouteCounts(DbPool& db, bool debug) : db_(db), debug_(debug) {}

SqlRouteCounts::~SqlRouteCounts() = default;

void SqlRouteCounts::beginCycle(const std::vector<RouteItem>& routes) {
  std::erase_if(refused_, [&](const auto& entry) {
    return std::none_of(routes.begin(), routes.end(), [&](const RouteItem& r) { return r.Route == entry.first; });
  });
  cycle_ = std::make_unique<CycleDb>(db_);
}

void SqlRouteCounts::endCycle() { cycle_.reset(); }

RouteQuery<RouteUsage> SqlRouteCounts::count(const std::string& route, std::int64_t lastMinutes,
                                             const List<OpenItem>& openHours) {
  if (!cycle_) cycle_ = std::make_unique<CycleDb>(db_);
  for (;;) {
    auto conn = cycle_->connection();
    if (!conn) return tl::unexpected(RouteQueryFailure{"database", conn.error(), true});
    // The statements of the count are gone once countOn returns: only then may the judgement
    // close the connection they were prepared on.
    auto counted = countOn(**conn, route, lastMinutes, openHours);
    if (counted) return counted;
    const CycleDb::Verdict verdict = cycle_->judge(counted.error().error);
    counted.error().databaseGone = !verdict.answers;
    // Only the count itself can be slow: a cheaper step that lost its connection met one that
    // had gone stale, and runs again on the new one.
    if (!verdict.replaced || counted.error().step == kCountStep || cycle_->retried) return counted;
    cycle_->retried = true;
  }
}

tl::expected<RouteUsage, RouteQueryFailure> SqlRouteCounts::countOn(MysqlConnection& conn, const std::string& route,
                                                                    std::int64_t lastMinutes,
                                                                    const List<OpenItem>& openHours) {
  const std::string about = "Route " + route;
  auto failed = [](const char* step, const Error& error) { return tl::unexpected(RouteQueryFailure{step, error}); };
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
  if (candidates.empty() || !openHours || openHours->empty()) return RouteUsage{};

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
  if (regexes.empty()) return RouteUsage{};

  const std::string query = routeUsageQuery(std::clamp(lastMinutes, -kMaxWindowMinutes, kMaxWindowMinutes),
                                            officeHoursCondition(*openHours), regexes.size());
  if (debug_) log::line(" [*] " + query);
  auto count = conn.prepare(query);
  if (!count) return failed(kCountStep, count.error());
  auto counts = count->query(regexes);
  if (!counts) return failed(kCountStep, counts.error());
  if (counts->empty() || counts->front().size() < 2) return RouteUsage{};
  return RouteUsage{toInt(counts->front()[0]), toInt(counts->front()[1])};
}

RouteQuery<std::vector<std::string>> SqlRouteCounts::trunks(const std::string& route) {
  if (!cycle_) cycle_ = std::make_unique<CycleDb>(db_);
  // The trunk query joins three small tables: a connection that had gone stale is the one
  // reason for a client failure while the database answers, so it runs once more on the new one.
  for (int attempt = 0;; ++attempt) {
    auto conn = cycle_->connection();
    if (!conn) return tl::unexpected(RouteQueryFailure{"trunks", conn.error(), true});
    auto rows = (*conn)->query(kTrunkQuery, {route});
    if (rows) {
      std::vector<std::string> ids;
      for (const SqlRow& row : *rows) {
        bool readable = true;
        std::string trunk = columnText(row, 0, readable);
        if (!trunk.empty()) ids.push_back(std::move(trunk));  // an empty id names no variable
      }
      return ids;
    }
    const CycleDb::Verdict verdict = cycle_->judge(rows.error());
    if (!verdict.replaced || attempt > 0) {
      return tl::unexpected(RouteQueryFailure{"trunks", rows.error(), !verdict.answers});
    }
  }
}

std::string SqlRouteCounts::trunkName(const std::string& trunkId) {
  if (!cycle_) cycle_ = std::make_unique<CycleDb>(db_);
  // Only for the log: a failure leaves the name out and changes nothing of the cycle.
  auto conn = cycle_->connection();
  if (!conn) return {};
  auto rows = (*conn)->query(kTrunkNameQuery, {trunkId});
  if (!rows) {
    (void)cycle_->judge(rows.error());  // a broken connection is not left to the next statement
    return {};
  }
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) return {};
  return *rows->front()[0];
}

std::pair<std::int64_t, std::int64_t> SqlRouteCounts::checkRouteUsage(const std::string& route,
                                                                      std::int64_t lastMinutes,
                                                                      const List<OpenItem>& openHours) {
  auto usage = count(route, lastMinutes, openHours);
  endCycle();
  if (!usage) {
    log::printf("[!] %s: %s: %s", ("Route " + route).c_str(), usage.error().step.c_str(),
                usage.error().error.text.c_str());
    return {0, 0};
  }
  return {usage->open, usage->closed};
}

std::vector<std::string> getOutboundRoutes(DbPool& db) {
  std::vector<std::string> routes;
  for (const SqlRow& row : rowsOrNone(db.query("SELECT name FROM outbound_routes"))) {
    routes.push_back(!row.empty() && row[0] ? *row[0] : std::string());
  }
  return routes;
}

}  // namespace quorvel::alarms
