/*
 * Runs the dry run against the same disk and traffic caches, process table, disk usage, login log
 * and settings as a real alarm cycle. The main test lets the cycle make its first observations,
 * changes the surroundings, takes the dry run, checks that nothing shared has moved, and then runs
 * the cycle, which must publish the same encoded alarms in the same order. That sequence matters,
 * because the cycle itself updates the states, the login mark and the caches. The other test
 * covers routes left uncounted because the database is absent or lost, or the time is used up.
 */
#include "agent/alarms/dry_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "agent/alarms/alarm_cycle.h"
#include "agent/alarms/trunk_blocker.h"
#include "agent/core/process_state.h"
#include "tests/agent/alarms/alarm_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;

// With 1000 MiB in all, the argument is the use in tenths of a percent. usage(905) is 90.5 %,
// which is over the limit of 90 and is reported as 91, rounded up.
stats::DiskStatus usage(int usedTenths) {
  const std::uint64_t unit = 1024 * 1024;
  stats::DiskStatus s;
  s.All = 1000 * unit;
  s.Used = static_cast<std::uint64_t>(usedTenths) * unit;
  s.Free = s.All - s.Used;
  s.Avail = s.Free;
  return s;
}

constexpr const char* kId = "0a1b2c3d4e";

// A real alarm cycle beside the dry run, over the same caches, process table, log and counts:
// what the dry run lists must be what the next cycle then raises.
class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diskCache_ = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
    trafficCache_ =
        std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    // The order of construction matters: the guard takes the blocker by reference and the cycle
    // takes the guard. The blocker's scheduling function drops what it is handed, so no timed work
    // runs during a test.
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        asterisk_, clock_, [](Clock::Duration, std::function<void()>) {}, dir_.file("blocks.json"), "/usr/sbin/asterisk"});
    guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{counts_, *blocker_, clock_, *trafficCache_});
    cycle_ = std::make_unique<AlarmCycle>(AlarmCycleDeps{publisher_, myconfig_, clock_, runner_, *diskCache_, *guard_,
                                                         kId, dir_.file("audit.log"),
                                                         [this](const std::string& path) { return usageOf_[path]; }});
    config_.Email = "ops@example.com";
    config_.Partitions = std::vector<PartitionItem>{{"/", 90}, {"/data", 90}};
    config_.Processes = std::vector<ProcessItem>{{"asterisk", true}};
    config_.WebLogin = true;
    config_.OpenHours = std::vector<OpenItem>{{1, 0, 1439}};
    // The two numbers after the name are the open and the closed threshold. Against an open
    // threshold of 5, a use of 5 on quiet raises nothing and 6 on national does, so a count has to
    // exceed its threshold.
    config_.Routes = std::vector<RouteItem>{{"quiet", 5, 5, 60, 2, true}, {"national", 5, 0, 60, 2, true}};
    myconfig_.reset(config_, dir_.file("alerts.json"));
    usageOf_["/"] = usage(500);
    usageOf_["/data"] = usage(500);
    runner_.running["asterisk"] = true;
    counts_.trunksOf["national"] = std::vector<std::string>{"2"};
    asterisk_.globals["OUTMAXCHANS_2"] = "10";
  }

  void appendLog(const std::string& text) { std::ofstream(dir_.file("audit.log"), std::ios::app) << text; }

  // The caches go in as questions answered yes or no, so the dry run gets no handle through which
  // to set an entry. States and login mark are read from the cycle at the moment of the call, so
  // they are those its next run will compare with. A null counts means there is no database, and
  // the last field is the reason then reported.
  DryRunResult dryRunNow(RouteCounts* counts) {
    test::PidofRunner& runner = runner_;
    DryRunInput input{config_,
                      kId,
                      clock_,
                      [this](const std::string& key) { return diskCache_->get(key).has_value(); },
                      [this](const std::string& key) { return trafficCache_->get(key).has_value(); },
                      [this](const std::string& path) { return usageOf_[path]; },
                      [&runner](const std::string& name) { return core::isServiceUp(runner, name); },
                      cycle_->processStates(),
                      cycle_->lastLogin(),
                      dir_.file("audit.log"),
                      counts,
                      "no database"};
    return dryRun(input);
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  test::RecordingPublisher publisher_;
  test::PidofRunner runner_;
  test::FakeAsterisk asterisk_;
  test::TableRouteCounts counts_;
  AlertConfig config_;
  SharedAlertConfig myconfig_;
  std::unique_ptr<core::ExpiringCache> diskCache_;
  std::unique_ptr<core::ExpiringCache> trafficCache_;
  std::unique_ptr<TrunkBlocker> blocker_;
  std::unique_ptr<RouteGuard> guard_;
  std::unique_ptr<AlarmCycle> cycle_;
  std::map<std::string, stats::DiskStatus> usageOf_;
};

TEST_F(DryRunTest, ListsWhatTheNextCycleRaisesAndChangesNothing) {
  appendLog("[Jan 15 09:07:03] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.\n");
  // This cycle sets the starting point: asterisk running and the admin login as the mark. Without
  // it the stop and the operator's login below would themselves be first observations and raise
  // nothing.
  cycle_->checkAlarms();
  ASSERT_TRUE(publisher_.take().empty()) << "first observations";

  usageOf_["/data"] = usage(905);
  usageOf_["/"] = usage(950);
  diskCache_->set("/", "1");  // raised before: suppressed
  appendLog("[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from 192.168.1.44.\n");
  runner_.running["asterisk"] = false;
  counts_.usage["quiet"] = RouteUsage{5, 5};
  counts_.usage["national"] = RouteUsage{6, 0};
  clock_.advance(30s);
  const auto diskBefore = diskCache_->entries();
  const auto states = cycle_->processStates();
  const auto mark = cycle_->lastLogin();

  test::TableRouteCounts fresh;  // the check's own counts, as the agent gives it
  fresh.usage = counts_.usage;
  const DryRunResult result = dryRunNow(&fresh);

  std::vector<std::string> listed;
  for (const Alarm& a : result.alarms) listed.push_back(encodeAlarm(a));
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                R"({"serverid":"0a1b2c3d4e","type":"partition","item":"/data","value":"91","email":"ops@example.com"})",
                R"({"serverid":"0a1b2c3d4e","type":"login","item":"operator","value":"2026 Jan 15 10:20:17,operator,192.168.1.44.","email":"ops@example.com"})",
                R"({"serverid":"0a1b2c3d4e","type":"traffic","item":"national","value":"6,60,open","email":"ops@example.com"})",
                R"({"serverid":"0a1b2c3d4e","type":"proc","item":"asterisk","value":"down","email":"ops@example.com"})"}));
  ASSERT_EQ(result.routes.size(), 2u);
  EXPECT_EQ(result.routes[0].route, "quiet");
  EXPECT_EQ(result.routes[0].usage, (RouteUsage{5, 5}));
  EXPECT_EQ(result.routes[1].route, "national");
  EXPECT_EQ(result.routes[1].openThreshold, 5);
  EXPECT_EQ(result.routes[1].closedThreshold, 0);
  EXPECT_TRUE(result.problems.empty());
  EXPECT_EQ(fresh.cycles, 1);
  EXPECT_FALSE(fresh.inCycle) << "the count's cycle is closed";

  EXPECT_TRUE(publisher_.take().empty());
  EXPECT_EQ(diskCache_->entries(), diskBefore);
  EXPECT_TRUE(trafficCache_->entries().empty()) << "no route made quiet";
  EXPECT_EQ(asterisk_.globals["OUTMAXCHANS_2"], "10") << "no trunk blocked";
  EXPECT_EQ(cycle_->processStates(), states);
  EXPECT_EQ(cycle_->lastLogin(), mark);
  EXPECT_EQ(counts_.counted, (std::vector<std::string>{"quiet", "national"})) << "the agent's own counts: its cycle's alone";

  cycle_->checkAlarms();
  EXPECT_EQ(publisher_.take(), listed) << "the next cycle raises what the check listed";

  clock_.advance(30s);
  const DryRunResult after = dryRunNow(&fresh);
  EXPECT_TRUE(after.alarms.empty()) << "everything suppressed or seen now";
  // The route made quiet is national, which the cycle has just put in the traffic cache. The one
  // named quiet did not exceed its threshold, so it is counted again.
  ASSERT_EQ(after.routes.size(), 1u) << "the quiet route is not counted, as in the cycle";
  EXPECT_EQ(after.routes[0].route, "quiet");
}

TEST_F(DryRunTest, RoutesItCannotCountAreProblems) {
  counts_.usage["national"] = RouteUsage{6, 0};
  {
    const DryRunResult none = dryRunNow(nullptr);
    EXPECT_TRUE(none.routes.empty());
    EXPECT_EQ(none.problems, std::vector<std::string>{"routes not counted: no database"});
  }
  {
    test::TableRouteCounts gone;
    // This failure ends the counting. The route quiet gets a problem with the error's text, and
    // national, which is not asked about, appears just in the number of routes left out.
    gone.usage["quiet"] = tl::unexpected(RouteQueryFailure{"count query", Error("server has gone away"), true});
    const DryRunResult result = dryRunNow(&gone);
    EXPECT_TRUE(result.routes.empty());
    EXPECT_EQ(gone.counted, std::vector<std::string>{"quiet"}) << "no route counted after the database is gone";
    EXPECT_EQ(result.problems,
              (std::vector<std::string>{"route quiet not counted: count query: server has gone away",
                                        "1 route(s) not counted: out of time or database gone"}));
  }
  {
    test::TableRouteCounts slow;
    // The whole budget passes while the first route is being counted. Its result is still kept,
    // because the time is checked before a route is started and does not cut short one under way;
    // national is then left out.
    slow.onCount = [this](const std::string&) { clock_.advance(kDryRunRouteBudget); };
    const DryRunResult result = dryRunNow(&slow);
    EXPECT_EQ(slow.counted, std::vector<std::string>{"quiet"}) << "no route started past the budget";
    ASSERT_EQ(result.routes.size(), 1u);
    EXPECT_EQ(result.problems, std::vector<std::string>{"1 route(s) not counted: out of time or database gone"});
  }
}

}  // namespace
}  // namespace quorvel::alarms
