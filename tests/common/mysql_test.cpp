// Runs against the real MariaDB of the test harness, loaded with the PBX schema and its sample
// rows; skipped when no harness is configured.
#include "common/mysql.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness_env.h"

namespace quorvel {
namespace {

std::optional<MysqlConfig> harnessDb(std::string* why) {
  auto env = test::HarnessEnv::load();
  if (!env) {
    *why = env.error().text;
    return std::nullopt;
  }
  MysqlConfig config;
  config.host = env->mysqlHost;
  config.port = static_cast<unsigned>(env->mysqlPort);
  config.user = env->mysqlUser;
  config.password = env->mysqlPassword;
  config.database = "asterisk";
  return config;
}

// GTEST_SKIP leaves SetUp early and GoogleTest then skips the test body, so config_ is filled
// whenever a body runs.
class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto config = harnessDb(&why);
    if (!config) GTEST_SKIP() << why;
    config_ = *config;
  }
  MysqlConnection connect() {
    auto conn = MysqlConnection::connect(config_);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
    // ASSERT macros work only in functions that return void, so a failed connection is recorded by
    // EXPECT and then ends the whole test program, not just this test.
    if (!conn) std::abort();
    return std::move(*conn);
  }

  MysqlConfig config_;
};

TEST_F(MysqlTest, BoundParametersAndColumnTexts) {
  MysqlConnection conn = connect();

  auto byText = conn.query("SELECT route_id, name FROM outbound_routes WHERE name=?", {"international"});
  ASSERT_TRUE(byText) << byText.error().text;
  ASSERT_EQ(byText->size(), 1u);
  EXPECT_EQ((*byText)[0], (SqlRow{"2", "international"})) << "integer column comes back as its text";

  auto byNumber = conn.query("SELECT name FROM outbound_routes WHERE route_id=?", {std::int64_t{1}});
  ASSERT_TRUE(byNumber) << byNumber.error().text;
  ASSERT_EQ(byNumber->size(), 1u);
  EXPECT_EQ((*byNumber)[0][0], "national");

  // Pasted into the text, this value would make the condition name='x' OR '1'='1' and match every
  // row. Bound, it is compared as one odd name and matches none.
  auto injected = conn.query("SELECT name FROM outbound_routes WHERE name=?", {"x' OR '1'='1"});
  ASSERT_TRUE(injected) << injected.error().text;
  EXPECT_TRUE(injected->empty()) << "a bound value is data, never query text";

  // The two parameters fill the third and fourth columns. NULL and empty text each appear once as
  // a literal and the NULL once more as a parameter, to show that they stay apart in the results.
  auto mixed = conn.query("SELECT NULL, '', ?, ?, 1.50, CAST('2024-03-01 10:00:30' AS DATETIME)",
                          {nullptr, "text"});
  ASSERT_TRUE(mixed) << mixed.error().text;
  ASSERT_EQ(mixed->size(), 1u);
  const SqlRow& row = (*mixed)[0];
  EXPECT_EQ(row[0], std::nullopt) << "SQL NULL is no value";
  EXPECT_EQ(row[1], "") << "empty text is a value";
  EXPECT_EQ(row[2], std::nullopt) << "a bound NULL";
  EXPECT_EQ(row[3], "text");
  EXPECT_EQ(row[4], "1.50") << "decimals in the server's text form";
  EXPECT_EQ(row[5], "2024-03-01 10:00:30") << "dates in the server's text form";
}

TEST_F(MysqlTest, ValuesLongerThanTheColumnBufferAndBinaryBytes) {
  MysqlConnection conn = connect();
  // The length 4 is given because the string would otherwise stop at the NUL after "a".
  std::string binary("a\0b\xff", 4);
  const std::string long64(64, 'x');  // exactly the first buffer
  // The lengths 5000, 64 and 65 lie far over, exactly at and just past the first buffer, where an
  // off-by-one in refetching would show.
  auto rows = conn.query("SELECT REPEAT('a', 5000), ?, ?, ?", {binary, long64, long64 + "y"});
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], std::string(5000, 'a')) << "a long value is fetched whole";
  EXPECT_EQ((*rows)[0][1], binary) << "NUL and high bytes survive both ways";
  EXPECT_EQ((*rows)[0][2], long64) << "a value that fills the buffer exactly";
  EXPECT_EQ((*rows)[0][3], long64 + "y") << "one byte over the buffer";

  auto blob = conn.query("SELECT data FROM module_xml WHERE id=?", {"installid"});
  ASSERT_TRUE(blob) << blob.error().text;
  ASSERT_EQ(blob->size(), 1u);
  EXPECT_EQ((*blob)[0][0], "2d5f0c7e9a3b41c8b6e1f0a9d8c7b6a5") << "a LONGBLOB column as text";
}

TEST_F(MysqlTest, StatementRunsAgainAndMayBeLeftHalfRead) {
  MysqlConnection conn = connect();
  auto stmt = conn.prepare(
      "SELECT trunk_id FROM outbound_route_trunks WHERE route_id=? ORDER BY seq");
  ASSERT_TRUE(stmt) << stmt.error().text;

  auto two = stmt->query({std::int64_t{2}});
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two, (SqlRows{{"1"}, {"2"}}));

  // Two rows match route 2, and only one is fetched. On a MySQL connection an unread result blocks
  // the next command, so the wrapper has to deal with the rest before another statement can run.
  ASSERT_TRUE(stmt->execute({std::int64_t{2}}));
  auto first = stmt->next();
  // There are two levels to check: the outer value is missing on an error, the inner one when no
  // row is left. Only then is **first a row.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)[0], "1");
  // The second row is never read; the connection must still serve other statements.
  auto other = conn.query("SELECT name FROM outbound_routes WHERE route_id=?", {std::int64_t{1}});
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->size(), 1u);

  // Route 1 has a single trunk, so a leftover row of route 2 would show as a wrong value or an
  // extra row.
  auto one = stmt->query({std::int64_t{1}});
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(*one, (SqlRows{{"1"}})) << "a new execute replaces the half-read result";
}

TEST_F(MysqlTest, FailuresAreErrorsAndCountAsNoRows) {
  MysqlConnection conn = connect();
  struct Case {
    const char* why;
    const char* sql;
    SqlParams params;
  } cases[] = {
      {"syntax error", "SELEC name FROM outbound_routes", {}},
      {"unknown table", "SELECT x FROM no_such_table", {}},
      {"too few parameters", "SELECT name FROM outbound_routes WHERE name=?", {}},
      {"too many parameters", "SELECT 1", {"a"}},
  };
  for (const auto& c : cases) {
    auto rows = conn.query(c.sql, c.params);
    EXPECT_FALSE(rows.has_value()) << c.why;
    if (!rows) {
      EXPECT_FALSE(rows.error().text.empty()) << c.why;
    }
    // Moves rows away, so it must stay the last use of it in the loop. An error turns into an
    // empty list here.
    EXPECT_TRUE(rowsOrNone(std::move(rows)).empty()) << c.why;
  }
  // One connection serves all four failures, so this ping proves that none of them broke it.
  EXPECT_TRUE(conn.ping()) << "failed statements leave the connection usable";
}

// A statement the server refuses leaves a good connection; a connection gone is the client's
// failure, and the caller must not take it for a refused value.
TEST_F(MysqlTest, ServerRefusalToldApartFromALostConnection) {
  MysqlConnection conn = connect();
  auto check = conn.prepare("SELECT '' REGEXP ?");
  ASSERT_TRUE(check) << check.error().text;
  EXPECT_TRUE(check->query({std::string("^9[0-9]$")})) << "a valid expression";
  auto refused = check->query({std::string("^+1$")});
  ASSERT_FALSE(refused) << "a quantifier with nothing to repeat";
  EXPECT_NE(refused.error().text.find("Error 1139: "), std::string::npos) << refused.error().text;
  EXPECT_TRUE(check->serverRefused());
  EXPECT_TRUE(check->query({std::string("^9$")})) << "the statement and its connection still serve";

  auto id = conn.query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id && id->size() == 1) << (id ? "" : id.error().text);
  MysqlConnection other = connect();
  ASSERT_TRUE(other.query("KILL ?", {std::stoll(*id->front().front())}));
  auto lost = check->query({std::string("^9$")});
  ASSERT_FALSE(lost);
  EXPECT_FALSE(check->serverRefused()) << lost.error().text;
}

// The session's statement limit ends a statement on the server, which answers in time with an
// error of its own; the connection still serves. 0 sets no limit.
TEST_F(MysqlTest, StatementLimitEndsALongStatementOnTheServer) {
  struct Case {
    std::chrono::seconds limit;
    const char* want;  // @@max_statement_time as the server shows it
  } cases[] = {{std::chrono::seconds(1), "1.000000"}, {std::chrono::seconds(0), "0.000000"}};
  for (const Case& c : cases) {
    MysqlConfig config = config_;
    config.statementTimeout = c.limit;
    auto conn = MysqlConnection::connect(config);
    ASSERT_TRUE(conn) << conn.error().text;
    auto shown = conn->query("SELECT @@max_statement_time");
    ASSERT_TRUE(shown && shown->size() == 1) << (shown ? "" : shown.error().text);
    EXPECT_EQ(shown->front().front(), c.want);
  }

  MysqlConfig config = config_;
  config.statementTimeout = std::chrono::seconds(1);
  auto conn = MysqlConnection::connect(config);
  ASSERT_TRUE(conn) << conn.error().text;
  auto slow = conn->query("SELECT SLEEP(5)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, 1969) << slow.error().text;
  EXPECT_TRUE(serverAnswered(slow.error())) << slow.error().text;
  EXPECT_TRUE(conn->query("SELECT 1")) << "the connection still serves";
}

// The connection's id is the server's, for KILL QUERY ? on another connection (which the route
// guard's tests see end a running count); an unknown id is the server's answer, and so is a
// refused statement, but no server at all is not.
TEST_F(MysqlTest, ConnectionIdAndKillQuery) {
  MysqlConfig config = config_;
  config.statementTimeout = std::chrono::seconds(0);
  auto busy = MysqlConnection::connect(config);
  ASSERT_TRUE(busy) << busy.error().text;
  auto id = busy->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id && id->size() == 1);
  EXPECT_EQ(id->front().front(), std::to_string(busy->id()));

  DbPool pool(config_);
  ASSERT_TRUE(pool.ping());
  ASSERT_EQ(pool.idleCount(), 1u);
  auto fresh = pool.acquireNew();
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(pool.idleCount(), 1u) << "a new connection, the idle one left alone";
  auto idle = fresh->connection().query("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID=?",
                                       {static_cast<std::int64_t>(busy->id())});
  ASSERT_TRUE(idle && idle->size() == 1) << "the id names the connection's row";
  EXPECT_EQ(idle->front().front(), "Sleep");
  EXPECT_TRUE(fresh->connection().query("KILL QUERY ?", {static_cast<std::int64_t>(busy->id())}))
      << "nothing to end on an idle connection";
  EXPECT_TRUE(busy->query("SELECT 1")) << "KILL QUERY leaves the connection";

  auto unknown = fresh->connection().query("KILL QUERY ?", {std::int64_t{999999999}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 1094) << unknown.error().text;
  EXPECT_TRUE(serverAnswered(unknown.error()));

  MysqlConfig nowhere = config_;
  nowhere.port = 1;
  auto refused = MysqlConnection::connect(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(serverAnswered(refused.error())) << "no server: " << refused.error().text;
  EXPECT_FALSE(serverAnswered(Error("no number")));
}

TEST_F(MysqlTest, LocalhostGoesOverTcp) {
  // The client library would take "localhost" as its Unix socket.
  MysqlConfig config = config_;
  config.host = "localhost";
  auto conn = MysqlConnection::connect(config);
  ASSERT_TRUE(conn) << conn.error().text;
  // A socket client shows as "localhost", a TCP client as "<address>:<port>".
  auto rows = conn->query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID=CONNECTION_ID()");
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0][0].value_or("").find(':'), std::string::npos) << (*rows)[0][0].value_or("NULL");
}

TEST_F(MysqlTest, RefusedLoginNamesNoPassword) {
  MysqlConfig config = config_;
  config.password = "Wr0ng-Secret-Passw0rd";
  auto conn = MysqlConnection::connect(config);
  ASSERT_FALSE(conn);
  // The server's own refusal must be in the text. That shows the login was really tried with this
  // password, which gives the next check its meaning.
  EXPECT_NE(conn.error().text.find("Access denied"), std::string::npos) << conn.error().text;
  EXPECT_EQ(conn.error().text.find(config.password), std::string::npos) << "the password never shows";
}

// A plain TEST without the fixture, because it needs no database and so runs even where no harness
// is configured.
TEST(DbPool, OpensNothingUntilUsedAndReportsPingErrors) {
  MysqlConfig config;
  config.host = "127.0.0.1";
  config.port = 1;  // nothing listens on port 1 of the loopback
  config.password = "S3cret-Value";
  DbPool pool(config);
  EXPECT_EQ(pool.idleCount(), 0u);
  auto ping = pool.ping();
  ASSERT_FALSE(ping);
  EXPECT_FALSE(ping.error().text.empty());
  EXPECT_EQ(ping.error().text.find(config.password), std::string::npos);
  EXPECT_TRUE(rowsOrNone(pool.query("SELECT 1")).empty()) << "an unreachable server means no rows";
}

// Follows one pool through its states: open and reuse, drop after an error, reopen, a connection
// killed from outside, and recovery. Each step relies on the idle connection the step before left
// behind.
TEST_F(MysqlTest, PoolReusesConnectionsAndReopensAfterFailures) {
  DbPool pool(config_);
  ASSERT_TRUE(pool.ping());
  EXPECT_EQ(pool.idleCount(), 1u) << "a good connection goes back to the pool";
  auto id = pool.query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(pool.idleCount(), 1u) << "and is used again";

  // The pool drops a connection after any failed query, even a syntax error that a single
  // MysqlConnection survives.
  EXPECT_FALSE(pool.query("SELEC 1"));
  EXPECT_EQ(pool.idleCount(), 0u) << "a connection that failed is dropped";

  // The server ends the next pooled connection: its next use fails, the one after succeeds on
  // a connection the pool opened by itself.
  auto victim = pool.query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(victim) << victim.error().text;
  // The kill comes from a connection outside the pool, so the victim stays idle in the pool and is
  // the one its next query picks up.
  MysqlConnection admin = connect();
  ASSERT_TRUE(admin.query("KILL CONNECTION " + *(*victim)[0][0]));
  // The pool does not repeat a failed query by itself; the caller sees the error, and the dead
  // connection is gone before the next call.
  EXPECT_FALSE(pool.query("SELECT 1")) << "the killed connection fails once";
  auto again = pool.query("SELECT name FROM outbound_routes WHERE route_id=?", {std::int64_t{1}});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)[0][0], "national");
}

TEST_F(MysqlTest, PoolServesSeveralThreads) {
  DbPool pool(config_);
  constexpr int kThreads = 4;
  constexpr int kQueries = 25;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock.
  std::vector<int> good(kThreads, 0);
  {
    // The jthread destructors join at the end of this block, so the counts below are read after
    // all threads have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pool, &good, t] {
        for (int i = 0; i < kQueries; ++i) {
          // The number is unique across threads, as i stays below 1000: thread 2 asks for 2007 in
          // its query 7. An answer delivered to the wrong thread would not match.
          auto rows = pool.query("SELECT ?", {std::int64_t{t * 1000 + i}});
          if (rows && rows->size() == 1 && (*rows)[0][0] == std::to_string(t * 1000 + i)) ++good[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kQueries) << "thread " << t;
  // An upper bound only, since threads that happen not to overlap can share fewer connections.
  EXPECT_LE(pool.idleCount(), static_cast<std::size_t>(kThreads)) << "no more connections than users at once";
}

}  // namespace
}  // namespace quorvel
