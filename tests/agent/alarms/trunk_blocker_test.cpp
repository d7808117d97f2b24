// The trunk blocker over the CLI as a table and a scheduler on a fake clock: what the ledger
// records, and putting limits back before their blocks end.
#include "agent/alarms/trunk_blocker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/scheduler.h"
#include "tests/agent/alarms/alarm_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;
using Globals = std::map<std::string, std::string>;

class TrunkBlockerTest : public ::testing::Test {
 protected:
  TrunkBlockerTest() { start(); }

  // A blocker and scheduler over the same ledger, as after a restart of the agent.
  void start() {
    blocker_.reset();
    scheduler_ = std::make_unique<core::Scheduler>(clock_);
    blocker_ = std::make_unique<TrunkBlocker>(TrunkBlockerDeps{
        asterisk_, clock_,
        [this](Clock::Duration delay, std::function<void()> job) { scheduler_->scheduleAfter(delay, std::move(job)); },
        ledger_, "/usr/sbin/asterisk"});
  }
  void advance(Clock::Duration d) {
    clock_.advance(d);
    scheduler_->tick(clock_.monotonicTime());
  }
  BlockOrder order(const std::string& route, std::chrono::hours hours) const {
    const std::int64_t now = unixSeconds(clock_.wallTime());
    return BlockOrder{route, now, now + std::chrono::duration_cast<std::chrono::seconds>(hours).count()};
  }
  std::size_t sets() const {
    std::size_t n = 0;
    for (const std::string& c : asterisk_.commands) n += c.rfind("dialplan set global", 0) == 0 ? 1 : 0;
    return n;
  }

  test::TempDir dir_;
  std::string ledger_ = dir_.file("lib/trunk-blocks.json");
  test::FakeClock clock_;
  test::FakeAsterisk asterisk_;
  std::unique_ptr<core::Scheduler> scheduler_;
  std::unique_ptr<TrunkBlocker> blocker_;
};

// Each entry names the route that caused the block and when the block began and ends, on disk
// as in memory.
TEST_F(TrunkBlockerTest, TheLedgerRecordsRouteSinceAndUntil) {
  asterisk_.globals = {{"OUTMAXCHANS_2", "10"}};
  const BlockOrder fraud = order("fraud", 2h);
  blocker_->block(fraud, {"2", "7"});
  const std::vector<TrunkBlock> want{{"2", "10", fraud.until, "fraud", fraud.until, fraud.since},
                                     {"7", "\\ ", fraud.until, "fraud", fraud.until, fraud.since}};
  EXPECT_EQ(blocker_->blocks(), want) << "a trunk without the variable gets backslash and blank";
  EXPECT_EQ(loadTrunkBlocks(ledger_, 0), want);
  EXPECT_NE(test::readFile(ledger_).find("\"since\":" + std::to_string(fraud.since)), std::string::npos);
  EXPECT_EQ(asterisk_.globals, (Globals{{"OUTMAXCHANS_2", "0"}, {"OUTMAXCHANS_7", "0"}}));

  advance(2h);
  EXPECT_EQ(asterisk_.globals, (Globals{{"OUTMAXCHANS_2", "10"}, {"OUTMAXCHANS_7", "\\ "}}));
  EXPECT_TRUE(blocker_->blocks().empty());
}

// A ledger written before "since" was recorded still loads, and its limits still come back.
TEST_F(TrunkBlockerTest, ALedgerWithoutSinceStillLoads) {
  const std::int64_t due = unixSeconds(clock_.wallTime()) + 3600;
  dir_.write("lib/trunk-blocks.json", R"({"blocks":[{"trunk":"2","value":"10","due":)" + std::to_string(due) +
                                          R"(,"route":"national","route_until":)" + std::to_string(due) + "}]}\n");
  start();
  blocker_->restoreAtStartup();
  EXPECT_EQ(blocker_->blocks(), (std::vector<TrunkBlock>{{"2", "10", due, "national", due, 0}}));
  asterisk_.globals = {{"OUTMAXCHANS_2", "0"}};
  advance(1h);
  EXPECT_EQ(asterisk_.globals, (Globals{{"OUTMAXCHANS_2", "10"}}));
  EXPECT_EQ(loadTrunkBlocks(ledger_, 0), std::vector<TrunkBlock>{});
}

// "Put back now": the recorded limit through the CLI as the block's end would, every entry of
// the trunk gone, and its pending restorations then do nothing.
TEST_F(TrunkBlockerTest, PutBackOneTrunkOrAllBeforeTheirBlocksEnd) {
  asterisk_.globals = {{"OUTMAXCHANS_2", "10"}, {"OUTMAXCHANS_12", "4"}};
  blocker_->block(order("national", 2h), {"2", "12"});
  blocker_->block(order("international", 3h), {"2"});
  ASSERT_EQ(blocker_->blocks().size(), 3u);
  test::LogCapture log;

  ASSERT_TRUE(blocker_->putBack("2"));
  EXPECT_EQ(asterisk_.globals, (Globals{{"OUTMAXCHANS_12", "0"}, {"OUTMAXCHANS_2", "10"}}))
      << "the limit from before the first block";
  EXPECT_EQ(asterisk_.commands.back(), "dialplan set global OUTMAXCHANS_2 10");
  EXPECT_NE(log.text().find(" [*] Re enabling trunk 2\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" [=] -- Global variable 'OUTMAXCHANS_2' set to '10'\n"), std::string::npos) << log.text();
  ASSERT_EQ(blocker_->blocks().size(), 1u);
  EXPECT_EQ(blocker_->blocks()[0].trunk, "12");
  EXPECT_EQ(loadTrunkBlocks(ledger_, 0), blocker_->blocks());

  const auto putBackSoFar = sets();
  EXPECT_FALSE(blocker_->putBack("2")) << "no longer blocked";
  EXPECT_FALSE(blocker_->putBack("99"));
  EXPECT_EQ(sets(), putBackSoFar) << "nothing run for a trunk not blocked";

  asterisk_.down = true;
  EXPECT_FALSE(blocker_->putBackAll());
  EXPECT_EQ(blocker_->blocks().size(), 1u) << "kept while Asterisk does not do it";
  asterisk_.down = false;
  ASSERT_TRUE(blocker_->putBackAll());
  EXPECT_EQ(asterisk_.globals, (Globals{{"OUTMAXCHANS_12", "4"}, {"OUTMAXCHANS_2", "10"}}));
  EXPECT_TRUE(blocker_->blocks().empty());
  EXPECT_EQ(loadTrunkBlocks(ledger_, 0), std::vector<TrunkBlock>{});

  const auto all = sets();
  advance(3h);
  EXPECT_EQ(sets(), all) << "the blocks' own restorations find nothing left to do";
}

}  // namespace
}  // namespace quorvel::alarms
