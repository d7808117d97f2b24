// The read-only queries against the harness's database: which routes' dial patterns match a
// number (the database deciding, as for the route guard's count), and the trunks' names. They add
// routes and trunks for the length of a test, so they run alone (label exclusive).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/control/queries.h"
#include "tests/support/harness_env.h"

namespace quorvel::control {
namespace {

// Fixture for tests that write to the harness database. Its routes carry a name and its trunks a
// channelid starting with ctl-, the mark that cleanUp() deletes by and matching() filters by; a
// row without it would stay behind.
class ControlDb : public ::testing::Test {
 protected:
  // GTEST_SKIP returns before db_ is set, and gtest still runs TearDown, which is why that one
  // tests db_. The clean-up at the end clears rows left by a run that was stopped midway.
  void SetUp() override {
    auto env = test::HarnessEnv::load();
    if (!env) GTEST_SKIP() << env.error().text;
    env_ = *env;
    MysqlConfig config = pbxDatabase(env_.mysqlPassword);
    config.host = env_.mysqlHost;
    config.port = static_cast<unsigned>(env_.mysqlPort);
    db_ = std::make_unique<DbPool>(config);
    cleanUp();
  }
  void TearDown() override {
    if (db_) cleanUp();
  }
  // A failing ASSERT leaves this helper alone; the calling test carries on.
  void sql(const std::string& text) {
    auto out = env_.runMysql(text);
    ASSERT_TRUE(out && out->status == 0) << text << "\n" << (out ? out->err : out.error().text);
  }
  // The texts are pasted between single quotes, so they must hold none. MAX(route_id) picks the
  // highest id of that name, the route just inserted as long as ids grow: on the second call for
  // ctl-twice, pattern 778 goes to the second route and 777 stays with the first.
  void addRoute(const std::string& name, const std::vector<std::pair<std::string, std::string>>& patterns) {
    sql("INSERT INTO asterisk.outbound_routes (name) VALUES ('" + name + "');");
    for (const auto& [prefix, pass] : patterns) {
      sql("INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
          "SELECT MAX(route_id), '" + prefix + "', '" + pass + "' FROM asterisk.outbound_routes WHERE name='" + name +
          "';");
    }
  }
  // Patterns go first because they are found through their route's name; with the routes gone the
  // subquery would yield no ids. Trunks are found by channelid, since their name is test data such
  // as carrier-a.
  void cleanUp() {
    sql("DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'ctl-%');"
        "DELETE FROM asterisk.outbound_routes WHERE name LIKE 'ctl-%';"
        "DELETE FROM asterisk.trunks WHERE channelid LIKE 'ctl-%';");
  }
  // The matches of `number` among this test's routes (the database may hold others').
  std::vector<std::string> matching(const std::string& number, Json* refused = nullptr) {
    auto result = testRoute(*db_, number);
    // EXPECT and an early return, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(result) << number << ": " << result.error().text;
    std::vector<std::string> out;
    if (!result) return out;
    EXPECT_EQ((*result)["number"], number);
    for (const Json& m : (*result)["matches"]) {
      const std::string route = m["route"];
      if (route.starts_with("ctl-")) out.push_back(route + " " + m["prefix"].get<std::string>() + "|" +
                                                   m["pass"].get<std::string>() + " " + m["regex"].get<std::string>());
    }
    if (refused != nullptr) {
      *refused = Json::array();
      for (const Json& r : (*result)["refused"]) {
        if (r["route"].get<std::string>().starts_with("ctl-")) refused->push_back(r);
      }
    }
    return out;
  }

  test::HarnessEnv env_;
  std::unique_ptr<DbPool> db_;
};

TEST_F(ControlDb, TestRouteNamesEveryPatternThatMatches) {
  addRoute("ctl-national", {{"9", "NXXNXXXXXX"}, {"", "0ZX."}});
  addRoute("ctl-intl", {{"00", "X."}, {"+", "X"}});  // "^+[0-9]$": no expression MariaDB takes
  addRoute("ctl-empty", {});
  addRoute("ctl-twice", {{"777", "XX"}});
  addRoute("ctl-twice", {{"778", "XX"}});  // a name held twice: the guard's query takes both routes

  // After the prefix 9 come ten digits, 5552345678, with 5 and 2 in the two N places. In
  // 91552345678 the first N place holds 1, and 0ZX. needs a leading 0, so no pattern is left.
  EXPECT_EQ(matching("95552345678"),
            (std::vector<std::string>{"ctl-national 9|NXXNXXXXXX ^9[2-9][0-9][0-9][2-9][0-9][0-9][0-9][0-9][0-9][0-9]$"}));
  EXPECT_EQ(matching("91552345678"), std::vector<std::string>{}) << "N is 2 to 9";
  EXPECT_EQ(matching("01234"), (std::vector<std::string>{"ctl-national |0ZX. ^0[1-9][0-9].*$"}));
  Json refused;
  EXPECT_EQ(matching("00441234", &refused), (std::vector<std::string>{"ctl-intl 00|X. ^00[0-9].*$"}))
      << "Z is 1 to 9: 00 does not pass 0Z";
  // The + pattern is refused while 00 of the same route still matches: one bad expression must not
  // spoil the others.
  ASSERT_EQ(refused.size(), 1u) << refused.dump();
  EXPECT_EQ(refused[0]["regex"], "^+[0-9]$");
  EXPECT_FALSE(refused[0]["error"].get<std::string>().empty());
  EXPECT_EQ(matching("77812"), (std::vector<std::string>{"ctl-twice 778|XX ^778[0-9][0-9]$"}));
  // The number is a bound value: SQL in it is only a number that matches nothing.
  EXPECT_EQ(matching("1' OR '1'='1"), std::vector<std::string>{});
}

TEST_F(ControlDb, TrunkNamesByTheirIds) {
  sql("INSERT INTO asterisk.trunks (trunkid, tech, channelid, name) VALUES (9101, 'sip', 'ctl-a', 'carrier-a');");
  const TrunkNameOf nameOf = trunkNamesFrom(*db_);
  // Keeps three outcomes apart: a name, no such trunk, and a failed query, which gets a marker
  // text so that it cannot pass for std::nullopt.
  auto name = [&](const std::string& trunk) {
    auto found = nameOf(trunk);
    EXPECT_TRUE(found) << trunk << ": " << found.error().text;
    return found ? *found : std::optional<std::string>("<failed>");
  };
  EXPECT_EQ(name("9101"), std::optional<std::string>("carrier-a"));
  EXPECT_EQ(name("9102"), std::nullopt) << "a trunk the database does not know";
  EXPECT_EQ(name("9101 OR 1=1"), std::nullopt) << "no number: not asked";

  DbPool nowhere(pbxDatabase("wrong"));  // 127.0.0.1 with a wrong password
  auto failed = trunkNamesFrom(nowhere)("9101");
  ASSERT_FALSE(failed);
  // rfind from position 0 returns 0 just when the text begins with the prefix.
  EXPECT_EQ(failed.error().text.rfind("trunk names: ", 0), 0u) << failed.error().text;
  EXPECT_EQ(failed.error().text.find("wrong"), std::string::npos) << "no password in the text";
  auto route = testRoute(nowhere, "1");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().text.rfind("the PBX database: ", 0), 0u) << route.error().text;
}

}  // namespace
}  // namespace quorvel::control
