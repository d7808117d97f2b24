// Read-only answers. The ledger is read with its own bounded read instead of loadTrunkBlocks,
// which sets an unreadable file aside: looking must never change what the agent finds at its
// next start. The route test runs one bound `SELECT ? REGEXP ?` per pattern, a few
// milliseconds each on loopback, so a PBX of 200 patterns answers within a second.
#include "agent/control/queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/alarms/route_guard.h"
#include "common/unique_fd.h"

namespace quorvel::control {
namespace {

// Reads errno at the moment of the call, so use it directly after the failed system call, before
// another call can overwrite it.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The text of a column; std::nullopt for SQL NULL or a missing column.
std::optional<std::string> column(const SqlRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::nullopt;
  return *row[index];
}

// The whole text must be one decimal number that fits 64 bits: "7" gives 7, while "7a" stops
// before the end, "" holds no digits and an overflowing id sets `ec`; these three give
// std::nullopt.
std::optional<std::int64_t> trunkNumber(const std::string& trunk) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(trunk.data(), trunk.data() + trunk.size(), n);
  if (ec != std::errc() || end != trunk.data() + trunk.size() || trunk.empty()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::vector<alarms::TrunkBlock>> readLedger(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail here. O_NONBLOCK keeps the open
  // from waiting for a writer when the path is a FIFO, so that the file type check below gets to
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::vector<alarms::TrunkBlock>{};
    return fail(errnoText("cannot open the trunk ledger", path));
  }
  // Asks the open descriptor, not the path, so the type checked belongs to the very file that is
  // read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("cannot read the trunk ledger", path));
  if (!S_ISREG(st.st_mode)) return fail("the trunk ledger " + path + " is no regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("cannot read the trunk ledger", path));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so `text` outgrows the limit by at most one buffer (64 KiB)
    // before the read stops. A ledger of exactly 1048576 bytes still passes.
    if (text.size() > kMaxLedgerBytes) {
      return fail("the trunk ledger " + path + " is longer than " + std::to_string(kMaxLedgerBytes) + " bytes");
    }
  }
  auto blocks = alarms::decodeTrunkBlocks(text);
  if (!blocks) return fail("the trunk ledger " + path + " cannot be read: " + blocks.error().text);
  return blocks;
}

TrunkNameOf trunkNamesFrom(DbPool& db) {
  // The returned function keeps a reference to `db`, so the pool must outlive every copy of it.
  return [&db](const std::string& trunk) -> Result<std::optional<std::string>> {
    const auto id = trunkNumber(trunk);
    // An id that is no number, such as "abc", is an unknown trunk rather than an error, and costs
    // no query.
    if (!id) return std::optional<std::string>();
    auto rows = db.query(kTrunkNameQuery, {*id});
    if (!rows) return fail("trunk names: " + rows.error().text);
    if (rows->empty()) return std::optional<std::string>();
    return column(rows->front(), 0);
  };
}

Json blockRows(const std::vector<alarms::TrunkBlock>& blocks, const TrunkNameOf& nameOf) {
  Json rows = Json::array();
  Json problems = Json::array();
  // An empty `nameOf` is allowed: every name is then null and no problem is reported.
  bool asking = static_cast<bool>(nameOf);
  for (const alarms::TrunkBlock& b : blocks) {
    std::optional<std::string> name;
    if (asking) {
      auto found = nameOf(b.trunk);
      if (found) {
        name = std::move(*found);
      } else {
        problems.push_back(found.error().text);
        // The loop goes on without names. If the second of three blocks fails, the first keeps its
        // name, the other two get null, and all three rows are still listed.
        asking = false;
      }
    }
    Json row;
    // Json is an ordered_json, so the order of these assignments is the order of the keys in the
    // answer.
    row["trunk"] = b.trunk;
    row["trunk_name"] = name ? Json(*name) : Json(nullptr);
    row["route"] = b.route.empty() ? Json(nullptr) : Json(b.route);
    row["limit"] = b.value;
    row["since"] = b.since > 0 ? Json(b.since) : Json(nullptr);  // 0: an entry from before it was recorded
    row["until"] = b.due;
    rows.push_back(std::move(row));
  }
  Json doc;
  doc["blocks"] = std::move(rows);
  doc["problems"] = std::move(problems);
  return doc;
}

// One leased connection serves the whole test. The pattern and match statements are prepared once
// and run again for each route and pattern, and the matches are collected in route order.
Result<Json> testRoute(DbPool& db, const std::string& number) {
  auto lease = db.acquire();
  if (!lease) return fail("the PBX database: " + lease.error().text);
  MysqlConnection& conn = lease->connection();
  // Errors after the lease is taken leave through here, so that it is discarded before the caller
  // sees the error. A refused expression is the exception: the connection still answers, and the
  // loop goes on with it.
  auto failed = [&](const std::string& step, const Error& error) {
    lease->discard();
    return fail("the PBX database: " + step + ": " + error.text);
  };

  auto routes = conn.query(kRouteNamesQuery);
  if (!routes) return failed("routes", routes.error());
  auto patterns = conn.prepare(alarms::kPatternQuery);
  if (!patterns) return failed("dial patterns", patterns.error());
  auto match = conn.prepare(kNumberMatchQuery);
  if (!match) return failed("matching", match.error());

  Json matches = Json::array();
  Json refused = Json::array();
  std::vector<std::string> seen;  // a name held by two routes: the guard's query takes both at once
  for (const SqlRow& routeRow : *routes) {
    const std::optional<std::string> route = column(routeRow, 0);
    if (!route) continue;
    // Routes named "out", "intl", "out" are asked for twice, not three times; a second pass over
    // "out" would list its patterns again.
    if (std::find(seen.begin(), seen.end(), *route) != seen.end()) continue;
    seen.push_back(*route);
    auto rows = patterns->query({*route});
    if (!rows) return failed("dial patterns of " + *route, rows.error());
    for (const SqlRow& row : *rows) {
      // A NULL prefix or pass counts as empty text, both for the expression and in the answer.
      const std::string prefix = column(row, 0).value_or("");
      const std::string pass = column(row, 1).value_or("");
      const std::string regex = alarms::patternToRegex(prefix, pass);
      Json entry;
      entry["route"] = *route;
      entry["prefix"] = prefix;
      entry["pass"] = pass;
      entry["regex"] = regex;
      auto answer = match->query({number, regex});
      if (!answer) {
        // Tells a bad expression from a broken database: if the server itself refused the
        // statement, only this pattern is set aside with its error text; any other failure ends
        // the whole test.
        if (!match->serverRefused()) return failed("matching", answer.error());
        entry["error"] = answer.error().text;
        refused.push_back(std::move(entry));
        continue;
      }
      // REGEXP yields 1, 0 or NULL, and only the text "1" counts as a match. A pattern that does
      // not match appears in neither list.
      const bool matched = !answer->empty() && column(answer->front(), 0) == std::optional<std::string>("1");
      if (matched) matches.push_back(std::move(entry));
    }
  }
  Json doc;
  doc["number"] = number;
  doc["matches"] = std::move(matches);
  doc["refused"] = std::move(refused);
  return doc;
}

MysqlConfig pbxDatabase(std::string password) {
  MysqlConfig config;
  config.host = "127.0.0.1";
  config.user = "root";
  config.password = std::move(password);
  config.database = "asterisk";
  return config;
}

Json outboxAnswer(const std::vector<core::OutboxEntry>& entries) {
  Json answer = Json::array();
  for (const core::OutboxEntry& e : entries) {
    // A braced list of pairs that each start with a string becomes a JSON object, its keys in the
    // order written.
    answer.push_back(Json{{"id", e.id}, {"queued", e.raisedAt}, {"body", e.body}});
  }
  return answer;
}

// Both functions refer to `outbox` and ask it anew at each call, so it must outlive `seams`.
void outboxSeamsOf(const core::Outbox& outbox, ControlSeams& seams) {
  seams.outboxCount = [&outbox]() -> Result<std::size_t> { return outbox.size(); };
  seams.outbox = [&outbox]() -> Result<Json> { return outboxAnswer(outbox.list()); };
}

void outboxFileSeams(std::string path, ControlSeams& seams) {
  // `read` owns the path and is copied into both functions below, so neither depends on this
  // call's variables. The file is read afresh each time, so a count and a later list can differ.
  auto read = [path = std::move(path)]() -> Result<core::OutboxScan> {
    auto scan = core::readOutbox(path);
    // Damage turns the whole answer into an error, even if some entries were read, so a partial
    // list is not mistaken for the full outbox.
    if (scan && !scan->damage.empty()) return fail("outbox " + path + " is damaged: " + scan->damage);
    return scan;
  };
  seams.outboxCount = [read]() -> Result<std::size_t> {
    auto scan = read();
    if (!scan) return tl::unexpected(scan.error());
    return scan->entries.size();
  };
  seams.outbox = [read]() -> Result<Json> {
    auto scan = read();
    if (!scan) return tl::unexpected(scan.error());
    return outboxAnswer(scan->entries);
  };
}

}  // namespace quorvel::control
