/*
 * Drives the alarm checks with a fake clock, faked processes and route counts, and disk figures
 * from a map, and compares what reaches the recording publisher. A test changes these inputs,
 * calls checkAlarms and takes the published events, which empties the recorder for the next step.
 * Logins and processes need a first observation before a change raises an alarm, while a full disk
 * or a busy route raises one at once. AlarmCycleTest keeps one set of objects for a whole test;
 * AlarmCycleRestarts rebuilds them over the same files, so the checks remember only what was
 * saved.
 */
#include "agent/alarms/alarm_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "agent/alarms/trunk_blocker.h"
#include "tests/agent/alarms/alarm_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Figures of a file system of 1000 units (KiB multiples) with `usedTenths` tenths of a percent used.
stats::DiskStatus usage(int usedTenths) {
  const std::uint64_t unit = 1024 * 1024;  // 1 MiB
  stats::DiskStatus s;
  s.All = 1000 * unit;
  s.Used = static_cast<std::uint64_t>(usedTenths) * unit;
  s.Free = s.All - s.Used;
  // With no reserved blocks, the used share is the same whether it is taken of All or of Used plus
  // Avail: usage(905) is 90.5 % either way.
  s.Avail = s.Free;
  return s;
}

TEST(Alarm, CompactJsonWithFiveKeysInOrder) {
  EXPECT_EQ(encodeAlarm(Alarm{"0a1b2c3d4e", "partition", "/", "91", ""}),
            R"({"serverid":"0a1b2c3d4e","type":"partition","item":"/","value":"91","email":""})");
  // The expected text is a raw string, so its backslashes are characters of the JSON itself: the
  // line end in the value appears there as a backslash followed by an n.
  EXPECT_EQ(encodeAlarm(Alarm{"id", "login", "a\"b\\c", "x\ny", "\xff"}),
            R"({"serverid":"id","type":"login","item":"a\"b\\c","value":"x\ny","email":"�"})")
      << "quotes, backslashes and line ends escaped; bytes that are not UTF-8 replaced";
}

// Members are destroyed in reverse order of declaration, so cycle_ goes before guard_, guard_
// before blocker_ and the caches, and all of these before the clock and the fakes they were made
// from. Keep that order when adding a member.
class AlarmCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mountTable_ = dir_.write("mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /data ext4 rw 0 0\n");
    diskCache_ = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
    trafficCache_ =
        std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    // Jobs are recorded with their delay and not run, so a blocked trunk stays blocked and a test
    // can check when its restoration is due.
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        asterisk_, clock_, [this](Clock::Duration delay, std::function<void()> job) { scheduled_.push_back({delay, job}); },
        dir_.file("blocks.json"), "/usr/sbin/asterisk"});
    guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{counts_, *blocker_, clock_, *trafficCache_});
    // The disk figures are looked up in usageOf_ at the time of each check, so a test changes the
    // disk by assigning to the map between cycles. A path that was never entered yields an empty
    // DiskStatus, which counts as no figures.
    cycle_ = std::make_unique<AlarmCycle>(AlarmCycleDeps{
        publisher_, myconfig_, clock_, runner_, *diskCache_, *guard_, "0a1b2c3d4e", dir_.file("audit.log"),
        [this](const std::string& path) { return usageOf_[path]; }});
    AlertConfig config;
    config.Email = "ops@example.com";
    config.Partitions = std::vector<PartitionItem>{{"/", 90}, {"/data", 90}};
    config.Processes = std::vector<ProcessItem>{{"asterisk", true}};
    config.WebLogin = true;
    setConfig(config);
    // 50.0 % used against thresholds of 90, so the disks stay quiet until a test fills one.
    usageOf_["/"] = usage(500);
    usageOf_["/data"] = usage(500);
    runner_.running["asterisk"] = true;
  }

  // Works after cycle_ has been built too: the configuration is replaced inside the shared object,
  // and the next checkAlarms goes by the new one.
  void setConfig(const AlertConfig& config) {
    myconfig_.reset(config, dir_.file("alerts.json"));
  }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next check reads it.
  void appendLog(const std::string& text) { std::ofstream(dir_.file("audit.log"), std::ios::app) << text; }

  test::TempDir dir_;
  std::string mountTable_;
  FakeClock clock_;
  test::RecordingPublisher publisher_;
  test::PidofRunner runner_;
  test::FakeAsterisk asterisk_;
  test::TableRouteCounts counts_;
  std::vector<std::pair<Clock::Duration, std::function<void()>>> scheduled_;  // the restorations
  SharedAlertConfig myconfig_;
  std::unique_ptr<core::ExpiringCache> diskCache_;
  std::unique_ptr<core::ExpiringCache> trafficCache_;
  std::unique_ptr<TrunkBlocker> blocker_;
  std::unique_ptr<RouteGuard> guard_;
  std::unique_ptr<AlarmCycle> cycle_;
  std::map<std::string, stats::DiskStatus> usageOf_;
};

TEST_F(AlarmCycleTest, QuietCycleThenOnePerCheckInOrder) {
  // This login is in the log before the first cycle, so it is taken as the starting point and not
  // reported.
  appendLog("[Jan 15 09:07:03] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.\n");
  cycle_->checkAlarms();
  EXPECT_EQ(publisher_.take(), std::vector<std::string>{}) << "first observations and a quiet disk raise nothing";

  // 90.5 % rounds to 91, which is above the threshold of 90; the alarm carries the rounded figure.
  usageOf_["/data"] = usage(905);
  appendLog("[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from 192.168.1.44.\n");
  runner_.running["asterisk"] = false;
  clock_.advance(30s);
  // Started after the quiet cycle, so the captured text belongs to the second cycle alone.
  test::LogCapture log(test::LogCapture::As::kJournal);
  cycle_->checkAlarms();
  // Each alarm told to the service is one warning of the host's own log, in the same order.
  std::vector<std::string> logged;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Alarm raised") == std::string::npos) continue;
    EXPECT_EQ(line.substr(0, 3), "<4>") << line;
    // The start of the line, with the priority mark checked above, is cut off before the
    // comparison. The min keeps substr from throwing on a line shorter than that.
    logged.push_back(line.substr(std::min(line.size(), std::size_t{23})));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        " [!] Alarm raised: type partition, item /data, value 91",
                        " [!] Alarm raised: type login, item operator, value 2026 Jan 15 10:20:17,operator,192.168.1.44.",
                        " [!] Alarm raised: type proc, item asterisk, value down"}))
      << log.text();
  // The login line has no year, yet the value starts with 2026; the full stop after the address is
  // kept from the log line.
  EXPECT_EQ(publisher_.take(),
            (std::vector<std::string>{
                R"({"serverid":"0a1b2c3d4e","type":"partition","item":"/data","value":"91","email":"ops@example.com"})",
                R"({"serverid":"0a1b2c3d4e","type":"login","item":"operator","value":"2026 Jan 15 10:20:17,operator,192.168.1.44.","email":"ops@example.com"})",
                R"({"serverid":"0a1b2c3d4e","type":"proc","item":"asterisk","value":"down","email":"ops@example.com"})"}));

  // Nothing changes before this cycle: the disk is still at 90.5 %, the process still down and the
  // login already reported.
  clock_.advance(30s);
  cycle_->checkAlarms();
  EXPECT_EQ(publisher_.take(), std::vector<std::string>{}) << "each alarm is suppressed afterwards";
}

// The route guard's alarm comes third, after the login and before the process; its trunks are
// blocked through the CLI, and its restoration is left with the scheduler. No database: the
// counts are a table.
TEST_F(AlarmCycleTest, ARouteAlarmBetweenTheLoginAndTheProcess) {
  // Starting from a copy keeps the partitions, the process and the login check of SetUp, so the
  // four kinds of alarm can meet in one cycle.
  AlertConfig config = myconfig_.copy();
  config.OpenHours = std::vector<OpenItem>{{1, 0, 1439}};
  config.Routes = std::vector<RouteItem>{{"quiet", 5, 5, 60, 2, true}, {"national", 5, 0, 60, 2, true}};
  setConfig(config);
  // The counts 5 and 5 only equal the limits of "quiet", which raises nothing; "national" has 6
  // against 5 and does.
  counts_.usage["quiet"] = RouteUsage{5, 5};
  counts_.usage["national"] = RouteUsage{6, 0};
  counts_.trunksOf["national"] = std::vector<std::string>{"2"};
  // A starting value other than "0" makes the block visible as a change.
  asterisk_.globals["OUTMAXCHANS_2"] = "10";
  appendLog("[Jan 15 09:07:03] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.\n");
  cycle_->checkAlarms();
  ASSERT_EQ(publisher_.take().size(), 1u) << "the traffic alarm alone: first observations raise nothing";

  usageOf_["/"] = usage(950);
  appendLog("[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from 192.168.1.44.\n");
  runner_.running["asterisk"] = false;
  // Drops what the first alarm left in the cache, so that "national" raises again only 30 s later
  // and its place among the other alarms can be seen.
  trafficCache_->remove("national");
  clock_.advance(30s);
  cycle_->checkAlarms();
  std::vector<std::string> types;
  for (const std::string& event : publisher_.take()) {
    // The searched text is 8 characters long, so the position is that of the value's first
    // character; the value then runs to the next quote.
    const std::size_t at = event.find(R"("type":")") + 8;
    types.push_back(event.substr(at, event.find('"', at) - at));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"partition", "login", "traffic", "proc"}));
  EXPECT_EQ(asterisk_.globals["OUTMAXCHANS_2"], "0");
  // Both routes are counted in both cycles, in the order of the configuration, whether or not they
  // raise an alarm.
  EXPECT_EQ(counts_.counted, (std::vector<std::string>{"quiet", "national", "quiet", "national"}));
  // Stops the test here if nothing was scheduled, since back() on an empty vector is undefined.
  ASSERT_FALSE(scheduled_.empty());
  // The delay agrees with the 2 in the route's entry.
  EXPECT_EQ(scheduled_.back().first, Clock::Duration(2h));
}

TEST_F(AlarmCycleTest, DiskThresholdRoundingAndTwelveHours) {
  // The percentage is rounded to a whole number first and then has to exceed the threshold: 904
  // tenths become 90, not above 90, while 5 tenths become 1, above 0.
  struct Case {
    const char* why;
    int usedTenths;
    std::int64_t threshold;
    const char* value;  // nullptr: no alarm
  } cases[] = {
      {"90.4 % rounds to 90, not above 90", 904, 90, nullptr},
      {"90.5 % rounds to 91", 905, 90, "91"},
      {"equal is not above", 900, 90, nullptr},
      {"threshold 0 and 0.5 % used", 5, 0, "1"},
      {"threshold 0 and 0.4 % used", 4, 0, nullptr},
      {"a negative threshold and an empty file system", 0, -1, "0"},
  };
  for (const Case& c : cases) {
    // Each case needs its own cache. With a shared one, the alarm raised for "/" at 90.5 % would
    // silence the later cases on the same path.
    auto cache = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
    AlertConfig config;
    config.Partitions = std::vector<PartitionItem>{{"/", c.threshold}};
    Alarms got = checkDiskAlarms(config, "id", *cache, [&](const std::string&) { return usage(c.usedTenths); });
    if (c.value == nullptr) {
      EXPECT_TRUE(got.empty()) << c.why;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.why;
      // The e-mail field is empty because this configuration sets no address.
      EXPECT_EQ(got[0], (Alarm{"id", "partition", "/", c.value, ""})) << c.why;
    }
  }

  // No figures at all (a path that is gone) raises nothing even at a negative threshold.
  AlertConfig config;
  // Differs from the last case of the table, where the disk has a size and 0 % used and does raise
  // at -1: here the figures themselves are absent.
  config.Partitions = std::vector<PartitionItem>{{"/gone", -1}};
  EXPECT_TRUE(checkDiskAlarms(config, "id", *diskCache_, [](const std::string&) { return stats::DiskStatus{}; }).empty());

  // Once raised, the partition is quiet for 12 h however full, then raises again.
  usageOf_["/"] = usage(950);
  // The loop above used caches of its own and "/gone" raised nothing, so diskCache_ holds no
  // suppression yet and this cycle raises the first alarm.
  cycle_->checkAlarms();
  EXPECT_EQ(publisher_.take().size(), 1u);
  usageOf_["/"] = usage(990);
  clock_.advance(12h - 1s);
  cycle_->checkAlarms();
  EXPECT_TRUE(publisher_.take().empty()) << "still within 12 h";
  // Exactly 12 h after the alarm, so the limit itself already counts as expired. The silent check
  // one second earlier must not have renewed the suppression, or this cycle would stay quiet as
  // well.
  clock_.advance(1s);
  cycle_->checkAlarms();
  ASSERT_EQ(publisher_.take().size(), 1u) << "12 h after the alarm";
}

TEST_F(AlarmCycleTest, NewAlertConfigurationClearsTheDiskSuppression) {
  usageOf_["/"] = usage(950);
  cycle_->checkAlarms();
  ASSERT_EQ(publisher_.take().size(), 1u);
  // One hour is well inside the 12 h, so the silence that follows comes from the suppression.
  clock_.advance(1h);
  cycle_->checkAlarms();
  ASSERT_TRUE(publisher_.take().empty());

  const std::string text = R"({"email":"new@example.com","Partitions":[{"mount":"/","alarm_threshold":80}]})";
  // The callback removes the suppression of each mount it is given. Without it, the disk at 95 %
  // would stay silent for another 11 h, whatever the new threshold says.
  ASSERT_TRUE(myconfig_.replaceAlertConfig(text, stats::getDiskPartitions(mountTable_),
                                           [this](const std::string& mount) { diskCache_->remove(mount); }));
  // The clock has not moved since the last silent cycle, so the new configuration alone brings the
  // alarm back.
  cycle_->checkAlarms();
  EXPECT_EQ(publisher_.take(),
            std::vector<std::string>{
                R"({"serverid":"0a1b2c3d4e","type":"partition","item":"/","value":"95","email":"new@example.com"})"});
}

// Uses ProcessWatch directly, with no cycle around it; the watch keeps the last known state of
// each process between calls.
TEST_F(AlarmCycleTest, ProcessStateChanges) {
  AlertConfig config;
  config.Processes = std::vector<ProcessItem>{{"asterisk", true}, {"mariadbd", false}, {"httpd", true}};
  runner_.running = {{"asterisk", true}, {"mariadbd", true}, {"httpd", false}};
  ProcessWatch watch;
  std::vector<std::string> asked;
  // Records the names asked for, so the test can tell a process that was skipped from one that was
  // looked up and found unchanged.
  auto isUp = [&](const std::string& name) {
    asked.push_back(name);
    return runner_.running[name];
  };
  auto values = [](const Alarms& alarms) {
    std::vector<std::string> out;
    for (const Alarm& a : alarms) out.push_back(a.Item + ":" + a.Value);
    return out;
  };

  // "httpd" is enabled and down here: no alarm, but the state is kept, which is why its start
  // below is reported as a change.
  EXPECT_TRUE(watch.checkProcessAlarms(config, "id", isUp).empty()) << "first observation, running or not";
  runner_.running["asterisk"] = false;
  runner_.running["httpd"] = true;
  // A change that would be reported if the disabled item were checked.
  runner_.running["mariadbd"] = false;
  EXPECT_EQ(values(watch.checkProcessAlarms(config, "id", isUp)), (std::vector<std::string>{"asterisk:down", "httpd:up"}))
      << "a disabled item is skipped";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "mariadbd"), 0) << "and not even looked up";
  EXPECT_TRUE(watch.checkProcessAlarms(config, "id", isUp).empty()) << "a state that lasts raises nothing";

  // asterisk disabled while down, started meanwhile, re-enabled: its kept state says down.
  (*config.Processes)[0].Enabled = false;
  runner_.running["asterisk"] = true;
  EXPECT_TRUE(watch.checkProcessAlarms(config, "id", isUp).empty());
  (*config.Processes)[0].Enabled = true;
  // Had disabling the item dropped its state, this would be a first observation and raise nothing.
  // "httpd" has been up since its own alarm and adds nothing.
  EXPECT_EQ(values(watch.checkProcessAlarms(config, "id", isUp)), std::vector<std::string>{"asterisk:up"});
}

// The cycle with a check state file, restarted as the agent is after every loss of the broker:
// new caches, route guard, file seam and cycle over the same files, the clock going on.
class AlarmCycleRestarts : public AlarmCycleTest {
 protected:
  // The base SetUp provides the files, configuration and fakes; restart() then replaces its
  // objects with ones that use the state file.
  void SetUp() override {
    AlarmCycleTest::SetUp();
    restart();
  }
  void restart() {
    // Taken down from user to used: the cycle was made from the guard and the state file, the
    // guard from the blocker, and these from the caches, which are replaced only once nothing
    // built on them is left.
    cycle_.reset();
    guard_.reset();
    blocker_.reset();
    state_.reset();
    // The new caches start empty, so a suppression survives a restart only by way of the state
    // file.
    diskCache_ = std::move(*core::ExpiringCache::create(clock_, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
    trafficCache_ =
        std::move(*core::ExpiringCache::create(clock_, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        asterisk_, clock_, [](Clock::Duration, std::function<void()>) {}, dir_.file("blocks.json"), "/nonexistent"});
    guard_ = std::make_unique<RouteGuard>(RouteGuardDeps{counts_, *blocker_, clock_, *trafficCache_});
    // Has to come after the new caches, which it is given, and before the cycle, which receives a
    // plain pointer to it and does not own it.
    state_ = std::make_unique<CheckStateFile>(statePath(), clock_, *diskCache_, *trafficCache_);
    cycle_ = std::make_unique<AlarmCycle>(AlarmCycleDeps{
        publisher_, myconfig_, clock_, runner_, *diskCache_, *guard_, "0a1b2c3d4e", dir_.file("audit.log"),
        [this](const std::string& path) { return usageOf_[path]; }, state_.get()});
  }
  // The next cycle, 30 s on: "<type> <item>[ <value>]" of each alarm published.
  std::vector<std::string> cycle() {
    clock_.advance(30s);
    cycle_->checkAlarms();
    std::vector<std::string> out;
    for (const std::string& event : publisher_.take()) {
      const auto field = [&](const std::string& key) {
        // The key is surrounded by 4 characters of quotes and colon, so for "item" the value
        // starts 8 after the match.
        const std::size_t at = event.find("\"" + key + "\":\"") + key.size() + 4;
        return event.substr(at, event.find('"', at) - at);
      };
      // A process alarm needs its value because "down" and "up" would otherwise look the same.
      out.push_back(field("type") + " " + field("item") + (field("type") == "proc" ? " " + field("value") : ""));
    }
    return out;
  }
  std::string statePath() const { return dir_.file("lib/check-state.json"); }

  std::unique_ptr<CheckStateFile> state_;
};

TEST_F(AlarmCycleRestarts, EachChangeIsReportedOnceAcrossRestarts) {
  using V = std::vector<std::string>;
  appendLog("[Jan 15 09:07:03] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.\n");
  EXPECT_EQ(cycle(), V{}) << "a fresh host's first cycle only takes first observations";
  // The first cycle has to leave a file behind, or the restart below would begin with first
  // observations and report neither the login nor the process.
  ASSERT_TRUE(std::filesystem::exists(statePath()));

  // While the agent restarts: the process stops, someone logs in, the partition fills up.
  runner_.running["asterisk"] = false;
  // Added between two runs: it is reported only if the new cycle knows how far the previous one
  // had come.
  appendLog("[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from 192.168.1.44.\n");
  usageOf_["/"] = usage(950);
  restart();
  EXPECT_EQ(cycle(), (V{"partition /", "login operator", "proc asterisk down"}));

  // Each round moves the clock by 30 s, 2.5 minutes in all, so the partition stays inside its 12
  // h; the operator's login is still in the log and must not be reported again.
  for (int run = 0; run < 5; ++run) {
    restart();
    EXPECT_EQ(cycle(), V{}) << "restart " << run << ": every alarm stays raised once";
  }

  // The process starts during a restart; 12 h after its alarm the partition raises again.
  runner_.running["asterisk"] = true;
  // With the five rounds before and the 30 s of the next cycle, 12 h 3 min have passed since the
  // partition's alarm, and "/" is still at 95 %.
  clock_.advance(12h);
  restart();
  EXPECT_EQ(cycle(), (V{"partition /", "proc asterisk up"}));
}

TEST_F(AlarmCycleRestarts, NewAlertConfigurationClearsTheDiskSuppressionInTheFile) {
  usageOf_["/"] = usage(950);
  ASSERT_EQ(cycle(), std::vector<std::string>{"partition /"});
  // The threshold is 90 as before, so a second alarm for "/" can come only from the removed
  // suppression.
  ASSERT_TRUE(myconfig_.replaceAlertConfig(R"({"email":"new@example.com","Partitions":[{"mount":"/","alarm_threshold":90}]})",
                                           {"/"}, [this](const std::string& mount) { diskCache_->remove(mount); }));
  state_->saveCaches();  // what "putalertconfig" does after the removals
  // The first cycle saved the suppression to the file. Without the save above, this restart would
  // bring it back and the partition would stay silent.
  restart();
  EXPECT_EQ(cycle(), std::vector<std::string>{"partition /"}) << "restarted before any cycle saved the file";
}

TEST_F(AlarmCycleRestarts, DamagedFileStartsAsAFreshHost) {
  ASSERT_EQ(cycle(), std::vector<std::string>{});
  const std::string text = test::readFile(statePath());
  // Half of the text is cut-off JSON, which cannot be decoded.
  std::ofstream(statePath(), std::ios::trunc) << text.substr(0, text.size() / 2);
  // With a sound file this would be reported as a change after the restart; here it must not be.
  runner_.running["asterisk"] = false;
  // Created before restart(), because the message about the unreadable file is written there and
  // not in the next cycle.
  test::LogCapture log;
  restart();
  EXPECT_NE(log.text().find("[!] Check state unreadable: "), std::string::npos) << log.text();
  EXPECT_EQ(cycle(), std::vector<std::string>{}) << "what the file said is lost: a first observation again";
  EXPECT_TRUE(decodeCheckState(test::readFile(statePath()))) << "and a sound file written afresh";
  runner_.running["asterisk"] = true;
  // Shows that the cycle after the damage kept "down" as its first observation, so the start is
  // again seen as a change.
  EXPECT_EQ(cycle(), std::vector<std::string>{"proc asterisk up"});
}

}  // namespace
}  // namespace quorvel::alarms
