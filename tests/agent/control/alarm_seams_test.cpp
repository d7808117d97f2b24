// The unblock and check seams over a fake CLI and a ledger in a temporary directory: what an
// unblock puts back and leaves in the ledger, the ledger's lock between agent and tool, and the
// hand-over to the scheduler with its time limit.
#include "agent/control/alarm_seams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "agent/alarms/ledger_lock.h"
#include "common/files.h"
#include "tests/agent/alarms/alarm_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, clock and fake Asterisk, so no state passes between tests.
// Within a test the ledger file and the fake's globals are the whole state, and they carry over
// from one call to the next.
class UnblockSeams : public ::testing::Test {
 protected:
  // A ledger with trunk 7 (limit 5) blocked by two routes and trunk 9 (no limit before).
  void SetUp() override {
    // All three entries fall due an hour after the fake clock's present time, so none of them is
    // past its end when a test unblocks it.
    const std::int64_t due = unixSeconds(clock_.wallTime()) + 3600;
    // Trunk 7 stands here twice, once for each route, with the same limit 5 to put back. One
    // unblock therefore has to clear two entries, which is what makes the counts of 1 and 3 below
    // meaningful.
    ASSERT_TRUE(alarms::saveTrunkBlocks(ledger_, {{"7", "5", due, "intl", due, due - 60},
                                                  {"9", "\\ ", due, "intl", due, due - 60},
                                                  {"7", "5", due, "premium", due, due - 30}}));
    asterisk_.globals = {{"OUTMAXCHANS_7", "0"}, {"OUTMAXCHANS_9", "0"}};
  }
  // Builds the seams anew at each call, so every callUnblock() acts like a separate run of the
  // tool that knows only what the ledger and Asterisk tell it.
  ControlSeams offline() {
    ControlSeams seams;
    offlineUnblockSeam(OfflineLedger{asterisk_, clock_, ledger_, lock_, "/usr/sbin/asterisk"}, seams);
    return seams;
  }
  std::string ledgerText() { return readWholeFile(ledger_).value_or("(unreadable)"); }

  // Members are made in the order they are declared: dir_ has to stay above ledger_ and lock_,
  // whose initial values call it.
  test::TempDir dir_;
  std::string ledger_ = dir_.file("lib/trunk-blocks.json");
  std::string lock_ = dir_.file("lib/trunk-blocks.lock");
  test::FakeClock clock_;
  test::FakeAsterisk asterisk_;
};

TEST_F(UnblockSeams, OneTrunkThenAllWithoutAnAgent) {
  test::LogCapture log;
  auto done = callUnblock(offline(), UnblockRequest{"7", false});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::parse(R"({"unblocked":[{"trunk":"7","limit":"5"}]})"));
  // Comparing the whole list shows that the limit is set once, although trunk 7 has an entry for
  // each of two routes.
  EXPECT_EQ(asterisk_.commands, std::vector<std::string>{"dialplan set global OUTMAXCHANS_7 5"});
  EXPECT_NE(log.text().find(" [*] Trunk 7 unblocked by quorvelctl: limit 5 put back\n"), std::string::npos)
      << log.text();
  auto left = alarms::loadTrunkBlocks(ledger_, 0);
  ASSERT_EQ(left.size(), 1u) << "both routes' entries of trunk 7 are gone";
  EXPECT_EQ(left[0].trunk, "9");

  // With `all` set the trunk stays empty. Only trunk 9 is left by now, so the answer names it
  // alone and not trunk 7 again.
  done = callUnblock(offline(), UnblockRequest{"", true});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::parse(R"({"unblocked":[{"trunk":"9","limit":"\\ "}]})"));
  EXPECT_EQ(asterisk_.globals.at("OUTMAXCHANS_9"), "\\ ");
  EXPECT_TRUE(alarms::loadTrunkBlocks(ledger_, 0).empty());

  // Unblocking all of an empty ledger succeeds with an empty list, while naming a trunk that has
  // no entry is an error, as the next test shows.
  done = callUnblock(offline(), UnblockRequest{"", true});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Json::parse(R"({"unblocked":[]})")) << "nothing blocked: nothing to do";
}

// Nothing is run and the ledger stays byte for byte: an unknown trunk, a ledger that cannot be
// read, the lock held by an agent that has just started.
TEST_F(UnblockSeams, RefusedWithNothingChanged) {
  const std::string before = ledgerText();
  // Trunk 42 is in no entry. The error must name it, so that a mistyped id can be recognised.
  auto unknown = callUnblock(offline(), UnblockRequest{"42", false});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find("trunk 42"), std::string::npos) << unknown.error().text;

  {
    // Plays the agent holding the ledger. The inner block ends this hold, so the call with the
    // broken ledger further down gets as far as reading the file and does not fail on the lock.
    alarms::LedgerLock agent = alarms::tryLockLedger(lock_);
    ASSERT_TRUE(agent) << agent.error().text;
    auto held = callUnblock(offline(), UnblockRequest{"7", false});
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().text.find("run the command again"), std::string::npos) << held.error().text;
    // This second try comes from the same process and still fails. A lock owned by the process, as
    // with fcntl() record locks, would be granted again here.
    EXPECT_FALSE(alarms::tryLockLedger(lock_)) << "held while the descriptor is open";
  }
  EXPECT_TRUE(asterisk_.commands.empty());
  EXPECT_EQ(ledgerText(), before);

  // The ledger is overwritten only after the comparison with `before`, which would fail otherwise.
  ASSERT_TRUE(writeFileDurably(ledger_, "{not json", 0600));
  auto broken = callUnblock(offline(), UnblockRequest{"", true});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find(ledger_), std::string::npos) << broken.error().text;
  EXPECT_EQ(ledgerText(), "{not json") << "not set aside, as the agent's start would";
  EXPECT_TRUE(asterisk_.commands.empty());
}

TEST_F(UnblockSeams, AllWhileAsteriskIsDownNamesTheTrunksAndKeepsTheirEntries) {
  asterisk_.down = true;
  auto done = callUnblock(offline(), UnblockRequest{"", true});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text.find("trunk 7"), std::string::npos) << done.error().text;
  EXPECT_NE(done.error().text.find("trunk 9"), std::string::npos) << done.error().text;
  EXPECT_EQ(alarms::loadTrunkBlocks(ledger_, 0).size(), 3u);
}

TEST_F(UnblockSeams, TheLockRefusesALinkAtItsName) {
  const std::string target = dir_.file("elsewhere");
  ASSERT_TRUE(writeFileDurably(target, "", 0644));
  ASSERT_EQ(::symlink(target.c_str(), lock_.c_str()), 0);
  // A wait of 0s makes the lock answer after its first attempt, so nothing here depends on the
  // fake clock moving.
  alarms::LedgerLock lock = alarms::lockLedger(lock_, clock_, 0s);
  ASSERT_FALSE(lock);
  // `held` tells a lock that someone else has from one that cannot be taken at all. A link is the
  // second kind, and waiting would not help.
  EXPECT_FALSE(lock.error().held);
  ::unlink(lock_.c_str());
  // With the link gone the name is free, so this call also has to create the lock file, and the
  // mode checked below is the one it gave it.
  lock = alarms::lockLedger(lock_, clock_, 0s);
  ASSERT_TRUE(lock) << lock.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The agent's seams: the work runs where `post` runs it; when the scheduler does not get to it
// in time it is dropped, and one that has started is reported as still running.
TEST(AgentAlarmSeams, WorkRunsAsAJobOfTheSchedulerWithinTheWait) {
  // Keeps the jobs without running them, like a scheduler that is busy with something else, so the
  // test decides when a job gets its turn.
  std::vector<std::function<void()>> queued;
  PostJob post = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
  int runs = 0;
  auto work = [&]() -> Result<Json> {
    ++runs;
    return Json{{"ran", true}};
  };

  // With 0ms to wait and a job that only sits in the queue, the time is up before the work can
  // start.
  auto late = runOnJobTask(post, work, 0ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text.find("nothing was done"), std::string::npos) << late.error().text;
  ASSERT_EQ(queued.size(), 1u);
  // The job is still in the queue after the caller gave up. The caller has been told that nothing
  // was done, so running the work now would make that answer untrue.
  queued[0]();
  EXPECT_EQ(runs, 0) << "a dropped job does nothing when the scheduler gets to it";

  // Here the post function runs the job before it returns, so the result is there before the wait
  // begins and even 0ms is enough.
  auto inline_ = runOnJobTask([](std::function<void()> job) { job(); }, work, 0ms);
  ASSERT_TRUE(inline_);
  EXPECT_EQ(*inline_, Json::parse(R"({"ran":true})"));

  // The two latches fix the order between the threads: `started` tells the test that the work has
  // begun, and `release` keeps the work from ending until the test allows it.
  std::latch started(1), release(1);
  std::thread scheduler;
  auto running = runOnJobTask(
      [&](std::function<void()> job) {
        scheduler = std::thread(std::move(job));
        // Holds up the post until the work has begun. Without this the 0ms could pass first, and
        // the job would be dropped instead of reported as running.
        started.wait();
      },
      [&]() -> Result<Json> {
        started.count_down();
        release.wait();
        return Json::object();
      },
      0ms);
  // The release must come before join(), which would otherwise wait forever for work that waits
  // for the latch. Both come before the assertions, because a failed ASSERT returns at once and
  // destroying a thread that was not joined ends the process.
  release.count_down();
  scheduler.join();
  ASSERT_FALSE(running);
  EXPECT_NE(running.error().text.find("still at it"), std::string::npos) << running.error().text;
}

TEST(AgentAlarmSeams, UnblockGoesThroughTheBlocker) {
  test::TempDir dir;
  test::FakeClock clock;
  test::FakeAsterisk asterisk;
  asterisk.globals = {{"OUTMAXCHANS_3", "2"}};
  alarms::TrunkBlocker blocker(alarms::TrunkBlockerDeps{
      asterisk, clock, [](Clock::Duration, std::function<void()>) {}, dir.file("trunk-blocks.json"),
      "/usr/sbin/asterisk", dir.file("trunk-blocks.lock")});
  const std::int64_t now = unixSeconds(clock.wallTime());
  // The blocker has to read the limit 2 from Asterisk before it blocks trunk 3, since nothing else
  // here tells it what to put back.
  blocker.block(alarms::BlockOrder{"intl", now, now + 3600}, {"3"});
  int posted = 0;
  ControlSeams seams;
  // The post runs each job at once and counts it, so the count of 1 below proves that the unblock
  // went through the scheduler and not straight to the blocker.
  agentAlarmSeams([&](std::function<void()> job) { ++posted, job(); }, blocker, {}, seams);
  EXPECT_EQ(callCheck(seams).error().text, kNotAvailable) << "no dry run given";
  auto done = callUnblock(seams, UnblockRequest{"3", false});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::parse(R"({"unblocked":[{"trunk":"3","limit":"2"}]})"));
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(blocker.blocks().empty());
  EXPECT_EQ(asterisk.globals.at("OUTMAXCHANS_3"), "2");
}

}  // namespace
}  // namespace quorvel::control
