// The route guard against the test MariaDB and the Asterisk stand-in, on a fake clock. Each
// test owns its route names and the dialled numbers its patterns match, so the tests can run
// side by side on the one database.
#include "agent/alarms/route_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "agent/alarms/alarm_cycle.h"
#include "agent/alarms/route_decision.h"
#include "agent/alarms/trunk_blocker.h"
#include "agent/core/scheduler.h"
#include "tests/agent/alarms/alarm_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/harness_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;
using test::readFile;

// Both paths are joined at compile time from a build macro and a literal, so each macro must
// itself expand to a string literal.
const std::string kStandIn = QUORVEL_TEST_STANDINS "/asterisk";
const std::string kFixtures = QUORVEL_TEST_FIXTURES "/asterisk";

// The journal's priority of the log line that holds `needle` ("<4>" and the like, "" for info)
// and its message (the stamp left out); both empty when no line holds it.
std::pair<std::string, std::string> journalLine(const std::string& text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const std::string line = text.substr(begin, text.find('\n', at) - begin);
  const std::size_t stamp = line.starts_with("<") ? line.find('>') + 1 : 0;
  return {line.substr(0, stamp), line.substr(std::min(line.size(), stamp + 20))};
}

int occurrences(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Prefix and pass pattern become one anchored expression. X turns into [0-9], Z into [1-9], N into
// [2-9] and the dot into ".*"; other characters of the pass part go through as they are. With both
// parts empty only the anchors remain, and "^$" matches nothing but an empty number.
TEST(RouteGuardText, PatternConversion) {
  struct Case {
    const char* prefix;
    const char* pass;
    const char* want;
  } cases[] = {
      {"9", "NXXNXXXXXX", "^9[2-9][0-9][0-9][2-9][0-9][0-9][0-9][0-9][0-9][0-9]$"},
      {"", "011.", "^011.*$"},
      {"", "ZXxzn", "^[1-9][0-9]xzn$"},  // small letters are copied
      {"+", "1NXX", "^+1[2-9][0-9][0-9]$"},  // the prefix is copied unchanged, operators included
      {"", "", "^$"},
  };
  for (const Case& c : cases) EXPECT_EQ(patternToRegex(c.prefix, c.pass), c.want) << c.prefix << " | " << c.pass;
}

// Each office-hours entry becomes a range of minutes since midnight joined to a DAYOFWEEK test,
// and the entries are joined with OR. {3, 540, 1020} therefore reads as Tuesday from 09:00 to
// 17:00, with both ends included.
TEST(RouteGuardText, CountQuery) {
  EXPECT_EQ(officeHoursCondition({{1, 0, 1439}, {3, 540, 1020}}),
            "(TIME_TO_SEC(calldate)/60 BETWEEN 0 AND 1439 AND DAYOFWEEK(calldate)=1) OR "
            "(TIME_TO_SEC(calldate)/60 BETWEEN 540 AND 1020 AND DAYOFWEEK(calldate)=3)");
  // The text "C" takes the place of the condition to show that it appears in both sums, once for
  // open and once for closed. The count 2 yields two REGEXP placeholders, so the caller has to
  // bind exactly as many patterns. COALESCE is needed because SUM over no rows gives NULL.
  const std::string query = routeUsageQuery(60, "C", 2);
  EXPECT_EQ(query,
            "SELECT COALESCE(SUM(CASE WHEN C THEN 1 ELSE 0 END),0) AS valopen,"
            "COALESCE(SUM(CASE WHEN C THEN 0 ELSE 1 END),0) AS valclosed FROM asteriskcdrdb.cdr "
            "WHERE calldate>=DATE_SUB(now(),INTERVAL 60 MINUTE) AND (dst REGEXP ? OR dst REGEXP ?)");
}

// What one counted route comes to, as a table. The window is 60 minutes and the wall time
// 1000 unless the case says otherwise.
TEST(RouteDecision, AlarmsQuietTimeAndBlock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* why;
    RouteItem route;
    RouteUsage usage;
    std::vector<std::string> values;          // of the alarms, in order
    std::optional<Clock::Duration> quiet;
    std::optional<BlockOrder> block;
  } cases[] = {
      {"equal to both thresholds: nothing", {"r", 10, 2, 60, 2, true}, {10, 2}, {}, std::nullopt, std::nullopt},
      {"above the open threshold", {"r", 10, 0, 60, 2, true}, {11, 50}, {"11,60,open"}, 2h, BlockOrder{"r", 1000, 8200}},
      {"both above: open first, one block", {"r", 10, 1, 60, 2, true}, {11, 2}, {"11,60,open", "2,60,closed"}, 2h,
       BlockOrder{"r", 1000, 8200}},
      {"a threshold of 0 or less is off", {"r", 0, -1, 60, 2, true}, {100, 100}, {}, std::nullopt, std::nullopt},
      {"Block 0: quiet for one window, no block", {"r", 0, 1, 45, 0, true}, {0, 3}, {"3,45,closed"}, 45min,
       std::nullopt},
      {"Block below 0 alike", {"r", 1, 0, 10, -3, true}, {2, 0}, {"2,10,open"}, 10min, std::nullopt},
      {"a block of a million hours at most", {"r", 1, 0, 60, 5'000'000, true}, {2, 0}, {"2,60,open"},
       Clock::Duration(std::chrono::hours(kMaxBlockHours)), BlockOrder{"r", 1000, 1000 + kMaxBlockHours * 3600}},
  };
  for (const Case& c : cases) {
    const RouteDecision d = decideRoute(c.route, c.usage, "id", "ops@example.com", 1000);
    std::vector<std::string> values;
    for (const Alarm& a : d.alarms) {
      EXPECT_EQ(a, (Alarm{"id", "traffic", "r", a.Value, "ops@example.com"})) << c.why;
      values.push_back(a.Value);
    }
    EXPECT_EQ(values, c.values) << c.why;
    EXPECT_EQ(d.quiet, c.quiet) << c.why;
    EXPECT_EQ(d.block, c.block) << c.why;
  }
}

TEST(RouteDecision, WhichRoutesACycleCountsAndInWhatOrder) {
  const std::vector<RouteItem> routes{
      {"a", 1, 1, 60, 0, true}, {"b", 1, 1, 60, 0, false}, {"c", 1, 1, 60, 0, true}, {"d", 1, 1, 60, 0, true}};
  auto none = [](const std::string&) { return false; };
  struct Case {
    const char* why;
    std::function<bool(const std::string&)> suppressed;
    const char* resumeAt;
    std::vector<std::size_t> want;
  } cases[] = {
      {"the enabled ones in order", none, "", {0, 2, 3}},
      {"a suppressed one is not counted", [](const std::string& r) { return r == "c"; }, "", {0, 3}},
      {"from the route the last cycle left, round to the one before", none, "c", {2, 3, 0}},
      {"a name no route has: from the first", none, "gone", {0, 2, 3}},
      {"resuming at a disabled route starts there all the same", none, "b", {2, 3, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(routesToCount(routes, c.suppressed, c.resumeAt), c.want) << c.why;
}

// The guard over counts from a table and a blocker over a CLI table: no database, no broker,
// no clock of the machine.
class RouteGuardCycle : public ::testing::Test {
 protected:
  RouteGuardCycle() {
    trafficCache_ = std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        asterisk_, clock_, [](Clock::Duration, std::function<void()>) {}, dir_.file("blocks.json"), "asterisk"});
    guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{counts_, *blocker_, clock_, *trafficCache_});
    config_.OpenHours = std::vector<OpenItem>{{1, 0, 1439}};
  }
  void routes(const std::vector<std::string>& names) {
    config_.Routes = std::vector<RouteItem>{};
    for (const std::string& name : names) config_.Routes->push_back(RouteItem{name, 1, 0, 60, 0, true});
  }
  std::vector<std::string> items() {
    std::vector<std::string> out;
    for (const Alarm& a : guard_->checkRouteAlarms(config_, "id")) out.push_back(a.Item);
    for (const RouteItem& r : *config_.Routes) trafficCache_->remove(r.Route);
    return out;
  }
  static RouteQueryFailure failure(bool gone, const char* text = "Error 1969: Query execution was interrupted") {
    return RouteQueryFailure{kCountStep, Error(text), gone};
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  test::FakeAsterisk asterisk_;
  test::TableRouteCounts counts_;
  std::unique_ptr<core::ExpiringCache> trafficCache_;
  std::unique_ptr<TrunkBlocker> blocker_;
  std::unique_ptr<RouteGuard> guard_;
  AlertConfig config_;
};

// One route whose count fails every cycle blinds none after it; it is logged once an hour while
// it keeps failing, and at once when it fails again after a good count.
TEST_F(RouteGuardCycle, AFailingRouteIsLoggedHourlyAndTheNextStillCounts) {
  routes({"crawl", "fraud"});
  counts_.usage["crawl"] = tl::unexpected(failure(false));
  counts_.usage["fraud"] = RouteUsage{2, 0};
  test::LogCapture log;
  const std::string failed = " [!] Route crawl not examined: count query: Error 1969: Query execution was interrupted\n";
  auto logged = [&] { return occurrences(log.text(), failed); };

  EXPECT_EQ(items(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(logged(), 1) << log.text();
  clock_.advance(kRouteFailureLogEvery - 1s);
  EXPECT_EQ(items(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(logged(), 1) << "quiet within the hour";
  clock_.advance(1s);
  EXPECT_EQ(items(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(logged(), 2) << "an hour on";

  counts_.usage["crawl"] = RouteUsage{0, 0};
  EXPECT_EQ(items(), std::vector<std::string>{"fraud"});
  counts_.usage["crawl"] = tl::unexpected(failure(false));
  EXPECT_EQ(items(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(logged(), 3) << "a good count in between: logged at once";
  EXPECT_EQ(log.text().find("left for the next cycle"), std::string::npos) << log.text();
  EXPECT_EQ(counts_.cycles, 5);
  EXPECT_FALSE(counts_.inCycle) << "every cycle ended";
}

// A database that is gone ends the cycle's route checks at once; the next cycle starts with the
// route that met it.
TEST_F(RouteGuardCycle, ADatabaseGoneLeavesTheRestForTheNextCycle) {
  routes({"a", "b", "c"});
  counts_.usage["a"] = RouteUsage{2, 0};
  counts_.usage["b"] = tl::unexpected(RouteQueryFailure{"database", Error("Error 2002: Can't connect"), true});
  counts_.usage["c"] = RouteUsage{2, 0};
  test::LogCapture log;
  EXPECT_EQ(items(), std::vector<std::string>{"a"});
  EXPECT_EQ(counts_.counted, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(log.text().find("[!] Route b: database: Error 2002: Can't connect\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("[!] Route guard: the database failed: 1 route(s) left for the next cycle\n"),
            std::string::npos)
      << log.text();

  counts_.usage["b"] = RouteUsage{2, 0};
  counts_.counted.clear();
  EXPECT_EQ(items(), (std::vector<std::string>{"a", "b", "c"})) << "in route order";
  EXPECT_EQ(counts_.counted, (std::vector<std::string>{"b", "c", "a"}));

  // The trunks of a route that alarmed cannot be read: the database is gone as well.
  for (RouteItem& r : *config_.Routes) r.Block = 1;
  counts_.trunksOf["a"] = tl::unexpected(RouteQueryFailure{"trunks", Error("Error 2013: Lost connection"), true});
  counts_.counted.clear();
  EXPECT_EQ(items(), std::vector<std::string>{"a"});
  EXPECT_EQ(counts_.counted, std::vector<std::string>{"a"});
  EXPECT_NE(log.text().find("[!] Route a: trunks: Error 2013: Lost connection\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("[!] Route guard: the database failed: 2 route(s) left for the next cycle\n"),
            std::string::npos)
      << log.text();
}

// A cycle starts no route once its time for route checks is spent; the next cycle starts with
// the routes left, and the alarms still come in route order.
TEST_F(RouteGuardCycle, ACycleOutOfTimeLeavesTheRestForTheNext) {
  routes({"a", "b", "c"});
  for (const char* r : {"a", "b", "c"}) counts_.usage[r] = RouteUsage{2, 0};
  counts_.onCount = [this](const std::string&) { clock_.advance(kRouteCheckBudget / 2); };  // two fit
  test::LogCapture log;
  EXPECT_EQ(items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(log.text().find("[!] Route guard: out of time: 1 route(s) left for the next cycle\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(items(), (std::vector<std::string>{"a", "c"})) << "c first, then a; b left for the next";
  EXPECT_EQ(items(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(counts_.counted, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
}

// An alarm quiets its route in the traffic cache; with a block, the route's trunks go to the
// blocker with the block's route and times, and the route stays quiet for the block.
TEST_F(RouteGuardCycle, AnAlarmQuietsTheRouteAndBlocksItsTrunks) {
  config_.Routes = std::vector<RouteItem>{{"fraud", 1, 0, 60, 2, true}};
  counts_.usage["fraud"] = RouteUsage{2, 0};
  counts_.trunksOf["fraud"] = std::vector<std::string>{"2", "12"};
  asterisk_.globals = {{"OUTMAXCHANS_2", "10"}, {"OUTMAXCHANS_12", "4"}};
  const std::int64_t now = unixSeconds(clock_.wallTime());
  EXPECT_EQ(guard_->checkRouteAlarms(config_, "id").size(), 1u);
  EXPECT_EQ(asterisk_.globals, (std::map<std::string, std::string>{{"OUTMAXCHANS_12", "0"}, {"OUTMAXCHANS_2", "0"}}));
  EXPECT_EQ(blocker_->blocks(), (std::vector<TrunkBlock>{{"2", "10", now + 7200, "fraud", now + 7200, now},
                                                         {"12", "4", now + 7200, "fraud", now + 7200, now}}));
  clock_.advance(2h - 1s);
  EXPECT_TRUE(guard_->checkRouteAlarms(config_, "id").empty());
  EXPECT_EQ(counts_.counted, std::vector<std::string>{"fraud"}) << "not counted while quiet";
  clock_.advance(1s);
  EXPECT_EQ(guard_->checkRouteAlarms(config_, "id").size(), 1u);
}

TEST(TrunkBlocksFile, RoundTripAndBrokenFilesKeptAside) {
  test::TempDir dir;
  test::LogCapture log;
  const std::string path = dir.file("state/blocks.json");
  const std::vector<TrunkBlock> blocks{{"2", "10", 1776261600, "national", 1776261600},
                                       {"7", "\\ ", 1776261600, "a \"quoted\" route", 1776265200}};
  ASSERT_TRUE(saveTrunkBlocks(path, blocks)) << "the directory is created";
  EXPECT_EQ(std::filesystem::status(dir.file("state")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(loadTrunkBlocks(path, 1), blocks);
  EXPECT_EQ(loadTrunkBlocks(dir.file("missing.json"), 1), std::vector<TrunkBlock>{});

  for (const char* broken : {"{\"blocks\":[{\"trunk\":\"2\",\"value\":\"10\"", "{\"blocks\":[{\"trunk\":2}]}", "[]"}) {
    dir.write("state/blocks.json", broken);
    EXPECT_EQ(loadTrunkBlocks(path, 1776254400), std::vector<TrunkBlock>{}) << broken;
    EXPECT_FALSE(std::filesystem::exists(path)) << broken;
    EXPECT_EQ(readFile(path + ".broken-1776254400"), broken) << "kept aside whole";
  }
  EXPECT_NE(log.text().find("[!] Trunk blocks unreadable: "), std::string::npos) << log.text();
}

// What the log says of blocks and restorations, at the journal's priorities: the block after
// its trunks' lines with the counts that crossed, each trunk's name and the other routes already
// holding it, and the end in local time; each restoration, or a trunk another route still holds.
TEST_F(RouteGuardCycle, TheLogSaysWhatWasBlockedWhyAndUntilWhen) {
  test::ScopedTz tz("EST5");
  std::vector<std::function<void()>> jobs;  // the restorations, in the order scheduled
  blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
      asterisk_, clock_, [&](Clock::Duration, std::function<void()> job) { jobs.push_back(std::move(job)); },
      dir_.file("blocks.json"), "asterisk"});
  guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{counts_, *blocker_, clock_, *trafficCache_});
  config_.Routes = std::vector<RouteItem>{{"fraud", 1, 3, 60, 2, true}, {"other", 0, 1, 30, 1, true}};
  counts_.usage["fraud"] = RouteUsage{2, 5};
  counts_.usage["other"] = RouteUsage{0, 0};
  counts_.trunksOf["fraud"] = std::vector<std::string>{"2", "12"};
  counts_.trunksOf["other"] = std::vector<std::string>{"12"};
  counts_.names = {{"2", "provider-b"}, {"12", "line\nfeed"}};
  asterisk_.globals = {{"OUTMAXCHANS_2", "10"}, {"OUTMAXCHANS_12", "4"}};
  test::LogCapture log(test::LogCapture::As::kJournal);

  ASSERT_EQ(guard_->checkRouteAlarms(config_, "id").size(), 2u);
  clock_.advance(10min);
  counts_.usage["other"] = RouteUsage{0, 2};
  ASSERT_EQ(guard_->checkRouteAlarms(config_, "id").size(), 1u);
  ASSERT_EQ(jobs.size(), 3u);
  const std::string blocked = log.text();
  const std::string first =
      " [!] Route fraud blocked after 2 call(s) inside office hours (threshold 1) and 5 call(s) outside office "
      "hours (threshold 3) in the last 60 minutes; trunk(s) 2 (provider-b), 12 (line\\nfeed) held at 0 until "
      "2026/04/15 09:00:00";
  EXPECT_EQ(journalLine(blocked, "Route fraud blocked"), std::pair(std::string("<4>"), first)) << blocked;
  EXPECT_EQ(journalLine(blocked, "Route other blocked"),
            std::pair(std::string("<4>"),
                      std::string(" [!] Route other blocked after 2 call(s) outside office hours (threshold 1) in the "
                                  "last 30 minutes; trunk(s) 12 (line\\nfeed, also blocked by route fraud) held at "
                                  "0 until 2026/04/15 08:10:00")))
      << blocked;
  EXPECT_LT(blocked.find(" [*] Disabling trunk 12\n"), blocked.find("Route fraud blocked")) << "after its trunks";
  EXPECT_EQ(journalLine(blocked, " [*] Disabling trunk 2").first, "") << "the trunk's own lines stay info";

  jobs[2]();  // the end of the second block first: the first still holds the trunk
  jobs[0]();
  jobs[1]();
  const std::string after = log.text().substr(blocked.size());
  EXPECT_EQ(journalLine(after, "Trunk 12 stays"),
            std::pair(std::string("<5>"),
                      std::string(" [*] Trunk 12 stays at 0 at the end of the block of route other: route fraud still "
                                  "blocks it")))
      << after;
  EXPECT_EQ(journalLine(after, "Trunk 2 restored"),
            std::pair(std::string("<5>"),
                      std::string(" [*] Trunk 2 restored: limit \"10\" put back at the end of the block of route fraud")))
      << after;
  EXPECT_EQ(journalLine(after, "Trunk 12 restored"),
            std::pair(std::string("<5>"),
                      std::string(" [*] Trunk 12 restored: limit \"4\" put back at the end of the block of route fraud")))
      << after;
  EXPECT_LT(after.find(" [*] Re enabling trunk 12\n"), after.find("Trunk 12 restored")) << after;
  EXPECT_EQ(asterisk_.globals, (std::map<std::string, std::string>{{"OUTMAXCHANS_12", "4"}, {"OUTMAXCHANS_2", "10"}}));
}

// A block with no trunk held, because the route has none or Asterisk cannot show a limit, says
// so; a trunk whose limit cannot be read still gets its own line first.
TEST_F(RouteGuardCycle, ABlockThatHoldsNoTrunkSaysSo) {
  test::ScopedTz tz("UTC0");
  config_.Routes = std::vector<RouteItem>{{"bare", 1, 0, 60, 2, true}, {"down", 1, 0, 60, 1, true}};
  counts_.usage["bare"] = RouteUsage{2, 0};
  counts_.usage["down"] = RouteUsage{3, 0};
  counts_.trunksOf["down"] = std::vector<std::string>{"2"};
  asterisk_.down = true;
  test::LogCapture log;
  ASSERT_EQ(guard_->checkRouteAlarms(config_, "id").size(), 2u);
  const std::string text = log.text();
  EXPECT_NE(text.find(" [!] Route bare blocked after 2 call(s) inside office hours (threshold 1) in the last 60 "
                      "minutes; no trunk held at 0 until 2026/04/15 14:00:00\n"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("[!] Not disabling trunk 2: "), text.find(" [!] Route down blocked after 3 call(s)")) << text;
  EXPECT_NE(text.find("; no trunk held at 0 until 2026/04/15 13:00:00\n"), std::string::npos) << text;
}

class RouteGuardDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = test::HarnessEnv::load();
    if (!env) GTEST_SKIP() << env.error().text;
    env_ = *env;
    ::setenv("QUORVEL_ASTERISK_FIXTURES", kFixtures.c_str(), 1);
    ::setenv("QUORVEL_ASTERISK_STATE", asterisk_.path().c_str(), 1);
    MysqlConfig config;
    config.host = env_.mysqlHost;
    config.port = static_cast<unsigned>(env_.mysqlPort);
    config.password = env_.mysqlPassword;
    config.database = "asterisk";
    db_ = std::make_unique<DbPool>(config);
    trafficCache_ = std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    sql("INSERT IGNORE INTO asterisk.trunks (trunkid, tech, channelid) VALUES (12, 'sip', 'guard-12'), (77, 'sip', 'guard-77');");
    startGuard();
  }
  void TearDown() override {
    if (db_) cleanUp();
  }

  // A new guard and scheduler over the same blocks file, as after a restart of the agent.
  void startGuard(bool debug = false) {
    guard_.reset();
    blocker_.reset();
    counts_.reset();
    scheduler_ = std::make_unique<core::Scheduler>(clock_);
    trafficCache_ = std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    counts_ = std::make_unique<SqlRouteCounts>(*db_, debug);
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        runner_, clock_,
        [this](Clock::Duration delay, std::function<void()> job) { scheduler_->scheduleAfter(delay, std::move(job)); },
        blocksFile_, cli_});
    guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{*counts_, *blocker_, clock_, *trafficCache_});
  }

  void sql(const std::string& text) {
    // ASSERT_TRUE leaves only this helper when a statement fails. The calling test is marked as
    // failed but runs on.
    auto out = env_.runMysql(text);
    ASSERT_TRUE(out && out->status == 0) << text << "\n" << (out ? out->err : out.error().text);
  }
  std::string sqlValue(const std::string& text) {
    // ASSERT macros need a function returning void, so this helper uses EXPECT and still returns
    // something. The result is the first line of the output, or all of it when there is no line
    // end.
    auto out = env_.runMysql(text);
    EXPECT_TRUE(out && out->status == 0) << text;
    return out ? std::string(out->out.substr(0, out->out.find('\n'))) : std::string();
  }

  // Names this test owns; what an earlier run of it left behind is removed.
  void own(std::vector<std::string> routes, std::vector<std::string> numbers) {
    // Call this before adding any rows. The names are stored first because cleanUp works from
    // these two lists, now and again in TearDown.
    routes_ = std::move(routes);
    numbers_ = std::move(numbers);
    cleanUp();
  }

  // A route with its dial patterns (prefix, pass) and trunks.
  void addRoute(const std::string& name, const std::vector<std::pair<std::string, std::string>>& patterns,
                const std::vector<int>& trunks) {
    sql("INSERT INTO asterisk.outbound_routes (name) VALUES ('" + name + "');");
    // The id is looked up by name, so a route name must occur only once in the table; own() sees
    // to that by removing leftovers first.
    const std::string id = sqlValue("SELECT route_id FROM asterisk.outbound_routes WHERE name='" + name + "'");
    for (const auto& [prefix, pass] : patterns) {
      sql("INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) VALUES (" +
          id + ", '" + prefix + "', '" + pass + "');");
    }
    for (std::size_t i = 0; i < trunks.size(); ++i) {
      // The position in the list becomes seq, so the order in which a test names its trunks is the
      // order the route has them in.
      sql("INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) VALUES (" + id + ", " +
          std::to_string(trunks[i]) + ", " + std::to_string(i) + ");");
    }
  }

  void cleanUp() {
    for (const std::string& name : routes_) {
      const std::string id = "(SELECT route_id FROM asterisk.outbound_routes WHERE name='" + name + "')";
      // Patterns and trunk links go before the route itself, because their route_id is found
      // through the route's name. Once the route row was deleted the subquery would be empty and
      // they would stay behind.
      sql("DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN " + id + "; DELETE FROM asterisk.outbound_route_trunks WHERE route_id IN " + id +
          "; DELETE FROM asterisk.outbound_routes WHERE name='" + name + "';");
    }
    // Everything that starts with the prefix is deleted, so no test may own a prefix that begins
    // another test's numbers. The count test holds all of 9, 011 and 7; the others keep to four
    // digits from 4242 upwards.
    for (const std::string& prefix : numbers_) sql("DELETE FROM asteriskcdrdb.cdr WHERE dst LIKE '" + prefix + "%';");
  }

  // Calls to `dst` at a time given as SQL relative to now().
  void calls(int count, const std::string& dst, const std::string& when) {
    // All rows go into one INSERT, and count must be at least 1 or the VALUES list would be empty.
    // `when` is pasted in without quotes because it is an SQL expression that the database
    // evaluates.
    std::string values;
    for (int i = 0; i < count; ++i) values += std::string(i ? "," : "") + "(" + when + ", '" + dst + "')";
    sql("INSERT INTO asteriskcdrdb.cdr (calldate, dst) VALUES " + values + ";");
  }

  void advance(Clock::Duration d) {
    // The clock jumps in one step and the scheduler is ticked once afterwards, so everything that
    // fell due on the way runs at the end time. The database's now() does not follow the fake
    // clock, and calls inserted earlier therefore stay inside their window after hours of
    // advancing.
    clock_.advance(d);
    scheduler_->tick(clock_.monotonicTime());
  }
  std::string globals() const { return readFile(asterisk_.file("globals.state")); }
  std::string commands() const { return readFile(asterisk_.file("commands.log")); }

  test::HarnessEnv env_;
  test::TempDir asterisk_;
  test::TempDir dir_;
  std::string blocksFile_ = dir_.file("lib/trunk-blocks.json");
  std::string cli_ = kStandIn;
  test::FakeClock clock_;
  SystemProcessRunner runner_;
  std::unique_ptr<DbPool> db_;
  std::unique_ptr<core::ExpiringCache> trafficCache_;
  std::unique_ptr<core::Scheduler> scheduler_;
  std::unique_ptr<SqlRouteCounts> counts_;
  std::unique_ptr<TrunkBlocker> blocker_;
  std::unique_ptr<RouteGuard> guard_;
  std::vector<std::string> routes_;   // route names this test owns
  std::vector<std::string> numbers_;  // dialled number prefixes this test owns
};


// Yesterday at noon and at 23:59:30: inside a two-day window whatever the time of day now.
constexpr const char* kYesterdayNoon = "DATE(now()) - INTERVAL 12 HOUR";
// This is minute 1439.5 of the day. An entry that ends at minute 1439 does not include it, which
// gives the tests a closed call without regard to the weekday.
constexpr const char* kYesterdayLate = "DATE(now()) - INTERVAL 30 SECOND";
// 2880 minutes. Yesterday's noon is at most 36 hours back, so it lies within the window at any
// time of day.
constexpr std::int64_t kTwoDays = 2 * 24 * 60;

// Days are numbered as DAYOFWEEK does, 1 for Sunday to 7 for Saturday. The range runs up to
// 23:59:00 exactly, so the rest of that last minute counts as closed even with this full list.
std::vector<OpenItem> allDays() {
  std::vector<OpenItem> out;
  for (int day = 1; day <= 7; ++day) out.push_back({day, 0, 1439});
  return out;
}

TEST_F(RouteGuardDb, CountsByPatternAndOfficeHours) {
  own({"guard-count", "guard-nopattern"}, {"9", "011", "7"});
  addRoute("guard-count", {{"9", "NXXNXXXXXX"}, {"", "011."}, {"7+", "XX"}}, {});
  addRoute("guard-nopattern", {}, {});
  calls(1, "95552345678", kYesterdayNoon);  // 9 NXXNXXXXXX
  calls(1, "91552345678", kYesterdayNoon);  // N is 2-9: no match
  calls(1, "9555234567", kYesterdayNoon);   // a digit short: no match
  calls(2, "011449876", kYesterdayNoon);    // 011.
  calls(1, "77712", kYesterdayNoon);        // "+" repeats the 7
  calls(1, "7a12", kYesterdayNoon);         // X is a digit: no match
  calls(1, "0114455", kYesterdayLate);      // minute 1439.5: outside 0-1439
  calls(1, "0119999", "now() - INTERVAL 3 DAY");  // outside the window

  const List<OpenItem> defaults = allDays();
  using Counts = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(counts_->checkRouteUsage("guard-count", kTwoDays, defaults), (Counts{4, 1}));
  EXPECT_EQ(counts_->checkRouteUsage("guard-count", 60 * 24 * 5, defaults), (Counts{5, 1})) << "a longer window";

  // Office hours of yesterday's weekday alone, noon to noon: the noon calls are open.
  const std::string day = sqlValue("SELECT DAYOFWEEK(DATE(now()) - INTERVAL 12 HOUR)");
  const List<OpenItem> noon = std::vector<OpenItem>{{std::stoll(day), 720, 720}};
  EXPECT_EQ(counts_->checkRouteUsage("guard-count", kTwoDays, noon), (Counts{4, 1}));
  const List<OpenItem> otherDay = std::vector<OpenItem>{{std::stoll(day) % 7 + 1, 0, 1439}};
  EXPECT_EQ(counts_->checkRouteUsage("guard-count", kTwoDays, otherDay), (Counts{0, 5}));

  EXPECT_EQ(counts_->checkRouteUsage("guard-count", kTwoDays, std::vector<OpenItem>{}), (Counts{0, 0})) << "no office hours";
  EXPECT_EQ(counts_->checkRouteUsage("guard-count", kTwoDays, std::nullopt), (Counts{0, 0}));
  EXPECT_EQ(counts_->checkRouteUsage("guard-nopattern", kTwoDays, defaults), (Counts{0, 0})) << "no dial pattern";
  EXPECT_EQ(counts_->checkRouteUsage("guard-none", kTwoDays, defaults), (Counts{0, 0})) << "no such route";

  // -debug traces the count query; the route name and patterns stay bound parameters.
  test::LogCapture log;
  counts_->checkRouteUsage("guard-count", kTwoDays, defaults);
  EXPECT_EQ(log.text(), "");
  startGuard(true);
  counts_->checkRouteUsage("guard-count", kTwoDays, defaults);
  EXPECT_NE(log.text().find(" [*] SELECT COALESCE(SUM(CASE WHEN (TIME_TO_SEC(calldate)/60 BETWEEN 0 AND 1439 AND "
                            "DAYOFWEEK(calldate)=1) OR"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("INTERVAL 2880 MINUTE) AND (dst REGEXP ? OR dst REGEXP ? OR dst REGEXP ?)"), std::string::npos);
}

TEST_F(RouteGuardDb, BlocksTrunksAndPutsTheirLimitsBack) {
  own({"guard-block"}, {"4242"});
  addRoute("guard-block", {{"4242", "XXXX"}}, {2, 12, 77});
  calls(11, "42420001", kYesterdayNoon);
  calls(2, "42420002", kYesterdayLate);
  test::LogCapture log;

  AlertConfig config;
  config.Email = "ops@example.com";
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-block", 11, 2, kTwoDays, 2, true}};
  EXPECT_TRUE(guard_->checkRouteAlarms(config, "id").empty()) << "equal to the thresholds";
  (*config.Routes)[0].Enabled = false;
  (*config.Routes)[0].Open_threshold = 10;
  (*config.Routes)[0].Closed_threshold = 1;
  EXPECT_TRUE(guard_->checkRouteAlarms(config, "id").empty()) << "disabled";
  EXPECT_EQ(commands(), "") << "nothing blocked so far";

  (*config.Routes)[0].Enabled = true;
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id"),
            (Alarms{{"id", "traffic", "guard-block", "11,2880,open", "ops@example.com"},
                     {"id", "traffic", "guard-block", "2,2880,closed", "ops@example.com"}}));
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\nOUTMAXCHANS_77=0\n") << "each trunk blocked once";
  EXPECT_EQ(blocker_->blocks().size(), 3u);
  EXPECT_EQ(loadTrunkBlocks(blocksFile_, 0), blocker_->blocks()) << "recorded on disk";
  EXPECT_NE(readFile(asterisk_.file("argv.log")).find("-rx dialplan\\ set\\ global\\ OUTMAXCHANS_12\\ 0 \n"),
            std::string::npos)
      << "the command is one argument: " << readFile(asterisk_.file("argv.log"));
  EXPECT_NE(log.text().find(" [*] Disabling trunk 12\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" [=] -- Global variable 'OUTMAXCHANS_12' set to '0'"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" [!] Route guard-block blocked after 11 call(s) inside office hours (threshold 10) "
                            "and 2 call(s) outside office hours (threshold 1) in the last 2880 minutes; trunk(s) 2 "
                            "(provider-b), 12, 77 held at 0 until "),
            std::string::npos)
      << "the names from the database, a trunk without one by its id: " << log.text();

  // Two hours on, the route is neither counted nor blocked again.
  const std::string blocked = commands();
  advance(2h - 1s);
  EXPECT_TRUE(guard_->checkRouteAlarms(config, "id").empty());
  EXPECT_EQ(commands(), blocked);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\nOUTMAXCHANS_77=0\n");

  advance(1s);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\nOUTMAXCHANS_12=4\nOUTMAXCHANS_77=\\ \n")
      << "the earlier limits; a trunk without the variable gets backslash and blank";
  EXPECT_TRUE(blocker_->blocks().empty());
  EXPECT_EQ(loadTrunkBlocks(blocksFile_, 0), std::vector<TrunkBlock>{});
  EXPECT_NE(log.text().find(" [*] Re enabling trunk 2\n"), std::string::npos) << log.text();
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 2u) << "watched again";
}

TEST_F(RouteGuardDb, WithoutBlockNoTrunkIsTouched) {
  own({"guard-noblock"}, {"4343"});
  addRoute("guard-noblock", {{"4343", "XX"}}, {2});
  calls(3, "434301", "now() - INTERVAL 1 MINUTE");
  AlertConfig config;
  config.OpenHours = allDays();
  // Open or closed depending on the minute: the sum of both is what counts here.
  config.Routes = std::vector<RouteItem>{{"guard-noblock", 2, 2, 10, 0, true}};
  const auto usage = counts_->checkRouteUsage("guard-noblock", 10, config.OpenHours);
  ASSERT_EQ(usage.first + usage.second, 3);
  (*config.Routes)[0].Open_threshold = usage.first == 3 ? 2 : 0;
  (*config.Routes)[0].Closed_threshold = usage.second == 3 ? 2 : 0;

  EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  EXPECT_EQ(commands(), "") << "Block 0 touches no trunk";
  advance(10min - 1s);
  EXPECT_TRUE(guard_->checkRouteAlarms(config, "id").empty()) << "quiet for one window";
  advance(1s);
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
}

TEST_F(RouteGuardDb, BlocksSurviveARestart) {
  own({"guard-restart"}, {"4444"});
  addRoute("guard-restart", {{"4444", "XX"}}, {2, 12});
  calls(5, "444401", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-restart", 1, 0, kTwoDays, 2, true}};
  ASSERT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  ASSERT_EQ(globals(), "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\n");
  const std::string record = readFile(blocksFile_);

  // Killed an hour later, started again: the route stays unexamined and unblocked again.
  advance(1h);
  startGuard();
  guard_->restoreAtStartup();
  EXPECT_TRUE(guard_->checkRouteAlarms(config, "id").empty());
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\n");
  advance(1h);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\nOUTMAXCHANS_12=4\n") << "restored when the block is over";

  // Killed during the block and started only after its end: restored at the scheduler's first
  // wake, not during start-up, where a PBX that hangs would cost a CLI limit per trunk.
  std::filesystem::remove(asterisk_.file("globals.state"));
  asterisk_.write("globals.state", "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\n");
  dir_.write("lib/trunk-blocks.json", record);
  advance(3h);
  startGuard();
  const std::string beforeStart = commands();
  guard_->restoreAtStartup();
  EXPECT_EQ(commands(), beforeStart) << "no CLI run during start-up";
  advance(0s);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\nOUTMAXCHANS_12=4\n");
  EXPECT_EQ(loadTrunkBlocks(blocksFile_, 0), std::vector<TrunkBlock>{});
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u) << "and the route is watched again";
}

// Counted from the first block, route a holds the trunk from 0 to 2 hours and route b from 1 to 3
// hours. The limit may come back only at 3 hours, when the last of them ends.
TEST_F(RouteGuardDb, OverlappingBlocksOfASharedTrunk) {
  own({"guard-share-a", "guard-share-b"}, {"4545", "4646"});
  addRoute("guard-share-a", {{"4545", "XX"}}, {2});
  addRoute("guard-share-b", {{"4646", "XX"}}, {2});
  calls(2, "454501", kYesterdayNoon);
  calls(2, "464601", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-share-a", 1, 0, kTwoDays, 2, true}};
  ASSERT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  advance(1h);
  // By now the trunk's current value is the 0 set by the first block. The second block must take
  // over the recorded 10, or it would later restore 0 and leave the trunk shut for good.
  config.Routes = std::vector<RouteItem>{{"guard-share-b", 1, 0, kTwoDays, 2, true}};
  ASSERT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\n");

  advance(1h);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\n") << "the second block still holds the trunk";
  advance(1h);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\n") << "the limit from before the first block, not its 0";
}

TEST_F(RouteGuardDb, AFailedRecordOrRestorationLosesNoLimit) {
  own({"guard-fail"}, {"4747"});
  addRoute("guard-fail", {{"4747", "XX"}}, {2});
  calls(2, "474701", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-fail", 1, 0, kTwoDays, 2, true}};

  // The record cannot be written: the alarm is raised, the trunk left alone.
  test::LogCapture log;
  const std::string goodFile = blocksFile_;
  blocksFile_ = "/proc/quorvel-no-such-dir/trunk-blocks.json";
  startGuard();
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  EXPECT_EQ(globals(), "");
  EXPECT_NE(log.text().find("[!] Not disabling trunk 2: "), std::string::npos) << log.text();

  // Asterisk down when the block ends: tried again until it answers.
  blocksFile_ = goodFile;
  startGuard();
  ASSERT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u);
  ASSERT_EQ(globals(), "OUTMAXCHANS_2=0\n");
  asterisk_.write("DOWN", "");
  advance(2h);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\n");
  EXPECT_EQ(blocker_->blocks().size(), 1u) << "kept until the limit is back";
  std::filesystem::remove(asterisk_.file("DOWN"));
  advance(kRestoreRetry);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\n");
  EXPECT_TRUE(blocker_->blocks().empty());
}

// A PBX that stops answering costs the scheduler task one CLI limit per command, not the agent:
// the restoration caught by the hang gives up, the alarm cycles go on, and the limit is put
// back once Asterisk answers again. The stand-in would sleep a minute and then obey; only the
// runner's limit ends the command earlier.
TEST_F(RouteGuardDb, AHungAsteriskDelaysTheRestorationOnly) {
  own({"guard-hang"}, {"4848"});
  addRoute("guard-hang", {{"4848", "XX"}}, {2});
  calls(2, "484801", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Partitions = std::vector<PartitionItem>{{"/", 90}};
  config.Routes = std::vector<RouteItem>{{"guard-hang", 1, 0, kTwoDays, 2, true}};
  SharedAlertConfig myconfig;
  myconfig.reset(config, dir_.file("alerts.json"));
  auto diskCache = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
  test::RecordingPublisher publisher;
  int cycles = 0;  // the disk check runs once in every cycle
  AlarmCycle cycle(AlarmCycleDeps{publisher, myconfig, clock_, runner_, *diskCache, *guard_, "id", dir_.file("audit.log"),
                                  [&](const std::string&) {
                                    ++cycles;
                                    return stats::DiskStatus{};
                                  }});
  scheduler_->schedulePeriodic(kAlarmInterval, [&] { cycle.checkAlarms(); }, "checkAlarms");

  advance(kAlarmInterval);
  ASSERT_EQ(publisher.take().size(), 1u);
  ASSERT_EQ(globals(), "OUTMAXCHANS_2=0\n");
  sql("DELETE FROM asteriskcdrdb.cdr WHERE dst LIKE '4848%';");  // quiet once the block is over

  asterisk_.write("HANG", "60");
  const std::string before = commands();
  advance(2h);  // the block's end and a cycle, in one wake
  EXPECT_EQ(commands(), before + "dialplan set global OUTMAXCHANS_2 10\n") << "one command, cut short";
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\n") << "the stand-in never got to obey";
  EXPECT_EQ(blocker_->blocks().size(), 1u) << "kept for the retry";
  EXPECT_EQ(cycles, 2);
  advance(kAlarmInterval);
  EXPECT_EQ(cycles, 3) << "the cycles go on";

  std::filesystem::remove(asterisk_.file("HANG"));
  advance(kRestoreRetry - kAlarmInterval);
  EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\n");
  EXPECT_TRUE(blocker_->blocks().empty());
  EXPECT_EQ(loadTrunkBlocks(blocksFile_, 0), std::vector<TrunkBlock>{});
  EXPECT_EQ(cycles, 4);
}

// A "+" at the start of a prefix (international routes) is no valid regular expression for the
// database: that pattern is left out and logged, and the route's other patterns still count.
TEST_F(RouteGuardDb, APatternTheDatabaseRefusesIsLeftOutNotTheRoute) {
  own({"guard-intl", "guard-allbad"}, {"0049"});
  addRoute("guard-intl", {{"+", "49XX"}, {"0049", "XX"}}, {2});
  addRoute("guard-allbad", {{"+", "1NXX"}}, {});
  calls(3, "004912", kYesterdayNoon);
  test::LogCapture log;
  const List<OpenItem> defaults = allDays();
  using Counts = std::pair<std::int64_t, std::int64_t>;

  EXPECT_EQ(counts_->checkRouteUsage("guard-intl", kTwoDays, defaults), (Counts{3, 0}));
  const std::string refused = " [!] Route guard-intl: dial pattern +|49XX (^+49[0-9][0-9]$) left out: Error 1139: ";
  EXPECT_NE(log.text().find(refused), std::string::npos) << log.text();
  EXPECT_EQ(counts_->checkRouteUsage("guard-allbad", kTwoDays, defaults), (Counts{0, 0})) << "no pattern left";
  EXPECT_NE(log.text().find("[!] Route guard-allbad: dial pattern +|1NXX "), std::string::npos) << log.text();

  // The next cycles log nothing new until the route's refused patterns change.
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-intl", 2, 0, kTwoDays, 0, true}, {"guard-allbad", 1, 0, kTwoDays, 0, true}};
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id"), (Alarms{{"id", "traffic", "guard-intl", "3,2880,open", ""}}));
  EXPECT_EQ(occurrences(log.text(), refused), 1) << log.text();
  sql("INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) SELECT route_id, "
      "'+', '44X' FROM asterisk.outbound_routes WHERE name='guard-intl';");
  EXPECT_EQ(counts_->checkRouteUsage("guard-intl", kTwoDays, defaults), (Counts{3, 0}));
  EXPECT_EQ(occurrences(log.text(), refused), 1) << log.text();
  EXPECT_EQ(occurrences(log.text(), "[!] Route guard-intl: dial pattern +|44X "), 1) << log.text();
  EXPECT_EQ(occurrences(log.text(), "[!] Route guard-allbad: "), 1) << log.text();
}

// A restoration waits for the block's length of monotonic time; the wall clock stepped either
// way neither holds the trunk longer nor frees it early, and a new block of the same trunk and
// route replaces the old one's restoration.
TEST_F(RouteGuardDb, ABlockLastsItsLengthWhateverTheWallClockDoes) {
  own({"guard-clock"}, {"4949"});
  addRoute("guard-clock", {{"4949", "XX"}}, {2});
  struct Case {
    const char* why;
    Clock::Duration step;      // of the wall clock alone, right after the block
    Clock::Duration reblockAt;  // zero: not blocked again
    Clock::Duration blocked;    // how long the trunk stays at 0
  } cases[] = {
      {"wall clock stepped back an hour", -1h, 0s, 2h},
      {"wall clock stepped forward three hours", 3h, 0s, 2h},
      {"blocked again an hour in", 0s, 1h, 3h},
      {"blocked again, then the wall clock stepped back", -1h, 1h, 3h},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(asterisk_.file("globals.state"));
    startGuard();
    guard_->disableTrunk("guard-clock", 2);
    ASSERT_EQ(globals(), "OUTMAXCHANS_2=0\n") << c.why;
    clock_.setWallTime(clock_.wallTime() + std::chrono::duration_cast<Clock::WallTime::duration>(c.step));
    if (c.reblockAt != 0s) {
      advance(c.reblockAt);
      guard_->disableTrunk("guard-clock", 2);
    }
    advance(c.blocked - c.reblockAt - 1s);
    EXPECT_EQ(globals(), "OUTMAXCHANS_2=0\n") << c.why;
    advance(1s);
    EXPECT_EQ(globals(), "OUTMAXCHANS_2=10\n") << c.why;
    EXPECT_TRUE(blocker_->blocks().empty()) << c.why;
  }
}

// "dialplan show globals" that did not run to its end reads no limit: the trunk is left alone
// instead of recording backslash and blank as the limit to put back; the alarm still goes out.
TEST_F(RouteGuardDb, AnAsteriskThatCannotShowItsLimitsLeavesTheTrunkAlone) {
  own({"guard-nolimit"}, {"5050"});
  addRoute("guard-nolimit", {{"5050", "XX"}}, {2});
  calls(2, "505001", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-nolimit", 1, 0, kTwoDays, 2, true}};
  struct Case {
    const char* why;
    const char* stateFile;  // written in the stand-in's state directory, or nullptr
    const char* content;
    std::string cli;
  } cases[] = {
      {"the PBX is down (status 1)", "DOWN", "", kStandIn},
      {"the CLI hangs and is stopped at its limit", "HANG", "30", kStandIn},
      {"the CLI cannot be started", nullptr, "", dir_.file("no-such-asterisk")},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    if (c.stateFile != nullptr) asterisk_.write(c.stateFile, c.content);
    cli_ = c.cli;
    startGuard();
    EXPECT_EQ(guard_->checkRouteAlarms(config, "id").size(), 1u) << c.why;
    EXPECT_TRUE(blocker_->blocks().empty()) << c.why;
    EXPECT_EQ(commands().find("dialplan set global"), std::string::npos) << c.why << ": " << commands();
    EXPECT_NE(log.text().find(" [!] Not disabling trunk 2: Asterisk did not show its limit: "), std::string::npos)
        << c.why << ": " << log.text();
    if (c.stateFile != nullptr) std::filesystem::remove(asterisk_.file(c.stateFile));
  }
}

// Calls whose dialled number a caller chose so that the pattern 5(1+)+X crawls: every record
// takes the regular expression engine to its match limit, about 0.1 s each, so 60 of them keep
// the count busy for about 6 s.
constexpr const char* kCrawlingPrefix = "5(1+)+";

// The agent's count statements still running on the server, other than ours.
std::string runningCounts(const test::HarnessEnv& env) {
  auto out = env.runMysql(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID<>CONNECTION_ID() AND INFO LIKE "
      "'%FROM asteriskcdrdb.cdr WHERE calldate>=%'");
  return out && out->status == 0 ? out->out.substr(0, out->out.find('\n')) : "?";
}

// A route whose count outlasts its limit every cycle leaves the routes after it examined: it is
// logged once an hour while it keeps failing, and the server ends its statement, whether the
// server's own statement limit or the client's read limit comes first.
TEST_F(RouteGuardDb, ARouteWhoseCountFailsBlindsNoOtherRoute) {
  own({"guard-crawl", "guard-after"}, {"51111", "5252"});
  addRoute("guard-crawl", {{kCrawlingPrefix, "X"}}, {});
  addRoute("guard-after", {{"5252", "XX"}}, {});
  sql("INSERT INTO asteriskcdrdb.cdr (calldate, dst) SELECT now() - INTERVAL 1 HOUR, "
      "CONCAT('5', REPEAT('1', 75), 'x', LPAD(seq, 2, '0')) FROM asteriskcdrdb.seq_1_to_60;");
  calls(2, "525201", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-crawl", 1, 1, kTwoDays, 0, true}, {"guard-after", 1, 1, kTwoDays, 0, true}};

  struct Case {
    const char* why;
    std::chrono::seconds statementLimit;  // the server's; 0: none
    std::chrono::seconds readLimit;       // the client's
    const char* error;                    // the database's error as logged
  } cases[] = {
      {"the server's statement limit ends the count", 1s, 10s, "Error 1969: "},
      {"the read limit gives up; the statement is killed on the server", 0s, 1s, "Error 2013: "},
  };
  for (const Case& c : cases) {
    MysqlConfig limits;
    limits.host = env_.mysqlHost;
    limits.port = static_cast<unsigned>(env_.mysqlPort);
    limits.password = env_.mysqlPassword;
    limits.database = "asterisk";
    limits.statementTimeout = c.statementLimit;
    limits.readTimeout = c.readLimit;
    DbPool db(limits);
    trafficCache_ = std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    SqlRouteCounts counts(db, false);
    RouteGuard guard(RouteGuardDeps{counts, *blocker_, clock_, *trafficCache_});
    test::LogCapture log;
    const std::string failed = " [!] Route guard-crawl not examined: count query: " + std::string(c.error);

    EXPECT_EQ(guard.checkRouteAlarms(config, "id"), (Alarms{{"id", "traffic", "guard-after", "2,2880,open", ""}}))
        << c.why << "\n" << log.text();
    EXPECT_EQ(occurrences(log.text(), failed), 1) << c.why << "\n" << log.text();
    EXPECT_EQ(occurrences(log.text(), "left for the next cycle"), 0) << c.why << "\n" << log.text();
    // KILL QUERY is asked for at once; the server ends the statement at its next record, about
    // 0.1 s later, where it would otherwise go on for 5 s.
    std::string running = runningCounts(env_);
    for (int i = 0; i < 10 && running != "0"; ++i) {
      std::this_thread::sleep_for(100ms);
      running = runningCounts(env_);
    }
    EXPECT_EQ(running, "0") << c.why << ": no count of ours still runs on the server";

    trafficCache_->remove("guard-after");
    clock_.advance(kRouteFailureLogEvery - 1s);
    EXPECT_EQ(guard.checkRouteAlarms(config, "id").size(), 1u) << c.why;
    EXPECT_EQ(occurrences(log.text(), failed), 1) << c.why << ": not logged again within the hour\n" << log.text();
    trafficCache_->remove("guard-after");
    clock_.advance(1s);
    EXPECT_EQ(guard.checkRouteAlarms(config, "id").size(), 1u) << c.why;
    EXPECT_EQ(occurrences(log.text(), failed), 2) << c.why << ": logged again an hour on\n" << log.text();
    for (int i = 0; i < 50 && runningCounts(env_) != "0"; ++i) std::this_thread::sleep_for(100ms);
  }
}

// A pooled connection that the server closed while it was idle fails the cycle's first
// statement: the database still answers on a new connection, and the route is examined on it.
TEST_F(RouteGuardDb, AStaleConnectionCostsNoRoute) {
  own({"guard-stale"}, {"5353"});
  addRoute("guard-stale", {{"5353", "XX"}}, {});
  calls(2, "535301", kYesterdayNoon);
  AlertConfig config;
  config.OpenHours = allDays();
  config.Routes = std::vector<RouteItem>{{"guard-stale", 1, 0, kTwoDays, 0, true}};
  auto victim = db_->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(victim && db_->idleCount() == 1u);
  sql("KILL CONNECTION " + *(*victim)[0][0] + ";");
  test::LogCapture log;
  EXPECT_EQ(guard_->checkRouteAlarms(config, "id"), (Alarms{{"id", "traffic", "guard-stale", "2,2880,open", ""}}))
      << log.text();
  EXPECT_EQ(log.text(), "");
}

// A frozen database costs the cycle one limit, not one per route: after the first failure the
// other routes wait for the next cycle, and the process check after the routes still runs.
TEST_F(RouteGuardDb, AFrozenDatabaseCostsACycleOneLimit) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("guard-frozen-" + std::to_string(100 + i));
  own(names, {});
  AlertConfig config;
  config.OpenHours = allDays();
  config.Partitions = std::vector<PartitionItem>{};
  config.Processes = std::vector<ProcessItem>{{"asterisk", true}};
  config.Routes = std::vector<RouteItem>{};
  for (const std::string& name : names) {
    addRoute(name, {{"5151", "XX"}}, {});
    config.Routes->push_back(RouteItem{name, 1, 1, 60, 0, true});
  }

  MysqlConfig limits;
  limits.host = env_.mysqlHost;
  limits.port = static_cast<unsigned>(env_.mysqlPort);
  limits.password = env_.mysqlPassword;
  limits.database = "asterisk";
  limits.connectTimeout = limits.readTimeout = limits.writeTimeout = 2s;
  DbPool db(limits);
  ASSERT_TRUE(db.ping()) << "one idle connection, as in a running agent";
  test::PidofRunner processes;
  processes.running["asterisk"] = true;
  SqlRouteCounts counts(db, false);
  RouteGuard guard(RouteGuardDeps{counts, *blocker_, clock_, *trafficCache_});
  SharedAlertConfig myconfig;
  myconfig.reset(config, dir_.file("alerts.json"));
  auto diskCache = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
  test::RecordingPublisher publisher;
  AlarmCycle cycle(AlarmCycleDeps{publisher, myconfig, clock_, processes, *diskCache, guard, "id", dir_.file("audit.log"),
                                  [](const std::string&) { return stats::DiskStatus{}; }});

  test::LogCapture log;
  ASSERT_TRUE(env_.runServices("freeze-mysql"));
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { cycle.checkAlarms(); });
  const bool ended = run.wait_for(120s) == std::future_status::ready;  // 20 routes at 2 s or more each fit
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(env_.runServices("thaw-mysql"));
  run.wait();
  ASSERT_TRUE(ended);

  EXPECT_LT(took, kAlarmInterval / 2) << "well inside the cycle's period";
  EXPECT_EQ(occurrences(log.text(), "[!] Route guard-frozen-"), 1) << "one route tried, its failure named: " << log.text();
  EXPECT_NE(log.text().find("[!] Route guard: the database failed: 19 route(s) left for the next cycle"), std::string::npos)
      << log.text();
  EXPECT_EQ(processes.asked, std::vector<std::string>{"asterisk"}) << "the process check ran";
}

}  // namespace
}  // namespace quorvel::alarms
