// The check state: its JSON form, the rules that settle it at start-up, its file, the seam
// between the file and the caches, and the process, login and disk checks given state and
// giving it back. No database, no broker, no real clock.
#include "agent/alarms/check_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::readFile;
using test::TempDir;

const std::int64_t kNow = FakeClock::kStartUnixSeconds.count();

// Each member is filled, so one lost in encoding shows as an inequality. The name with quotes and
// a backslash needs JSON escaping both ways. The /var/spool/asterisk entry ends 60 s after kNow,
// well before the other two, so a read at kNow + 120 drops that one and keeps the rest.
CheckState sample() {
  CheckState s;
  s.processes = {{"asterisk", 1}, {"httpd", 0}, {"name \"with\" quotes\\", 1}};
  s.lastLogin = 1'705'309'623;
  s.disk = {{"/", kNow + 3600, 43200}, {"/var/spool/asterisk", kNow + 60, 43200}};
  s.traffic = {{"Route \"Ext\"", kNow + 7200, 7200}};
  return s;
}

std::unique_ptr<core::ExpiringCache> diskCacheOf(const Clock& clock) {
  return std::move(*core::ExpiringCache::create(clock, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery));
}
std::unique_ptr<core::ExpiringCache> trafficCacheOf(const Clock& clock) {
  return std::move(*core::ExpiringCache::create(clock, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery));
}

TEST(CheckStateJson, RoundTrip) {
  // The fallback given to value_or differs from the expected value in each of these checks. With
  // equal ones a failed decode would pass unseen, which is why the second check falls back to
  // sample().
  EXPECT_EQ(decodeCheckState(encodeCheckState(sample())).value_or(CheckState{}), sample());
  EXPECT_EQ(decodeCheckState(encodeCheckState(CheckState{})).value_or(sample()), CheckState{})
      << "the state of a host that has seen nothing yet";
  // kZeroTime is a mark that was set, not the absence of one, so it has to come back as a value
  // and not as null; decideLastLogin treats the two differently.
  CheckState zero;
  zero.lastLogin = kZeroTime;  // the last login line had a time stamp that did not read
  EXPECT_EQ(decodeCheckState(encodeCheckState(zero)).value_or(CheckState{}), zero);
  EXPECT_EQ(encodeCheckState(CheckState{}), "{\"processes\":{},\"last_login\":null,\"disk\":[],\"traffic\":[]}\n");
}

TEST(CheckStateJson, DecodeTakesOnlyTheFormWritten) {
  const std::string good = encodeCheckState(sample());
  const std::string disk = R"("disk":[{"key":"/","until":1776258000,"lifetime":43200}])";
  // Builds an object from its four members, so that a refused case swaps one bad member in among
  // three good ones and can be refused for that reason alone.
  auto doc = [](const std::string& processes, const std::string& last, const std::string& diskPart,
                const std::string& traffic) {
    return "{" + processes + "," + last + "," + diskPart + "," + traffic + "}";
  };
  const std::string p = R"("processes":{"asterisk":1})";
  const std::string l = R"("last_login":17)";
  const std::string t = R"("traffic":[])";
  // The garbage case passes its length of 4 because the text starts with a NUL byte, at which a
  // plain C string would end and give the empty file again. The end 18446744073709551615 is 2^64 -
  // 1: it fits an unsigned 64-bit number but not the signed one that holds an end, so it has to be
  // refused, not wrapped to -1.
  struct Case {
    const char* why;
    std::string text;
    bool ok;
  } cases[] = {
      {"the form written", good, true},
      {"a member it does not know is ignored", doc(p, l, disk, t + R"(,"version":2)"), true},
      {"an empty file (a crash before any write reached the disk)", "", false},
      {"cut in half", good.substr(0, good.size() / 2), false},
      {"not an object", "[]", false},
      {"binary garbage", std::string("\x00\xff{\x01", 4), false},
      {"no process states", doc(R"("procs":{})", l, disk, t), false},
      {"a process state of 2", doc(R"("processes":{"asterisk":2})", l, disk, t), false},
      {"a process state as text", doc(R"("processes":{"asterisk":"1"})", l, disk, t), false},
      {"no last login", doc(p, R"("last":1)", disk, t), false},
      {"a last login as text", doc(p, R"("last_login":"Jan 5")", disk, t), false},
      {"a last login with a fraction", doc(p, R"("last_login":1.5)", disk, t), false},
      {"no disk list", doc(p, l, R"("disks":[])", t), false},
      {"no traffic list", doc(p, l, disk, R"("traffic":{})"), false},
      {"a suppression without its lifetime", doc(p, l, R"("disk":[{"key":"/","until":1}])", t), false},
      {"a suppression whose key is a number", doc(p, l, R"("disk":[{"key":1,"until":1,"lifetime":1}])", t), false},
      {"a lifetime of 0", doc(p, l, R"("disk":[{"key":"/","until":1,"lifetime":0}])", t), false},
      {"a lifetime beyond the longest block", doc(p, l, R"("disk":[{"key":"/","until":1,"lifetime":3600000000001}])", t),
       false},
      {"an end beyond 64 bits", doc(p, l, R"("disk":[{"key":"/","until":18446744073709551615,"lifetime":1}])", t),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCheckState(c.text).has_value(), c.ok) << c.why;
}

// An end after now and at most one lifetime ahead is kept, one at or before now is dropped, and
// one further ahead is cut to now + lifetime. For the clock stepped back a day the end is kNow +
// 129600 with a lifetime of 43200, so it becomes kNow + 43200. INT64_MAX and INT64_MIN check that
// the comparison holds at the ends of the range, where careless arithmetic would overflow.
TEST(CheckStateSettle, EndedDroppedAndSteppedBackClocksCut) {
  struct Case {
    const char* why;
    std::int64_t until;
    std::int64_t lifetime;
    std::optional<std::int64_t> settled;  // nothing: dropped
  } cases[] = {
      {"runs on, within its lifetime", kNow + 3600, 43200, kNow + 3600},
      {"ends exactly one lifetime from now", kNow + 43200, 43200, kNow + 43200},
      {"ends now", kNow, 43200, std::nullopt},
      {"ended an hour ago (the agent was down)", kNow - 3600, 43200, std::nullopt},
      {"clock stepped back a day after a 12 h alarm", kNow + 86400 + 43200, 43200, kNow + 43200},
      {"clock stepped back one second past its lifetime", kNow + 7201, 7200, kNow + 7200},
      {"an end at the top of the range", INT64_MAX, 60, kNow + 60},
      {"an end at the bottom of the range", INT64_MIN, 60, std::nullopt},
  };
  for (const Case& c : cases) {
    CheckState in;
    in.disk = {{"/", c.until, c.lifetime}};
    in.traffic = in.disk;
    const CheckState out = settleCheckState(in, kNow);
    if (!c.settled) {
      EXPECT_TRUE(out.disk.empty() && out.traffic.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(out.disk.size(), 1u) << c.why;
    EXPECT_EQ(out.disk[0], (Suppression{"/", *c.settled, c.lifetime})) << c.why;
    EXPECT_EQ(out.traffic, out.disk) << c.why << ": both caches alike";
  }
  CheckState kept = sample();
  EXPECT_EQ(settleCheckState(kept, kNow).processes, kept.processes) << "states and the login are not touched";
  EXPECT_EQ(settleCheckState(kept, kNow).lastLogin, kept.lastLogin);
}

// A cache's entries go to the file and come back in another process, whose monotonic clock
// has nothing to do with the first one's.
TEST(CheckStateCaches, EntriesCarryOverARestart) {
  FakeClock first;
  auto disk = diskCacheOf(first);
  auto traffic = trafficCacheOf(first);
  disk->set("/", "1");             // 12 h
  traffic->set("Route-1", "1", 2h);  // a 2 h block
  first.advance(1h);
  // An end is the wall time plus what is left in monotonic time. After 1 h the disk entry has 11 h
  // left and the wall reads kNow + 3600, which gives kNow + 43200; the traffic entry has 1 h left
  // and gives kNow + 7200.
  const std::vector<Suppression> diskOut = suppressionsOf(disk->entries(), first.wallTime(), first.monotonicTime());
  const std::vector<Suppression> trafficOut =
      suppressionsOf(traffic->entries(), first.wallTime(), first.monotonicTime());
  EXPECT_EQ(diskOut, (std::vector<Suppression>{{"/", kNow + 12 * 3600, 12 * 3600}}));
  EXPECT_EQ(trafficOut, (std::vector<Suppression>{{"Route-1", kNow + 2 * 3600, 2 * 3600}}));

  FakeClock second;  // 10 min after the first process ended
  second.advance(5h);
  // advance() moves both times of the clock and setWallTime() the wall alone, so monotonic time is
  // now 5 h past its start while the wall reads kNow + 1 h 10 min. Monotonic values carried over
  // from the first process would give the wrong time left.
  second.setWallTime(first.wallTime() + 10min);
  auto disk2 = diskCacheOf(second);
  auto traffic2 = trafficCacheOf(second);
  const std::int64_t now = unixSeconds(second.wallTime());
  restoreSuppressions(*disk2, diskOut, now);
  restoreSuppressions(*traffic2, trafficOut, now);
  // There are 10 h 50 min left, but the entry has to report the 12 h it was first given: that
  // lifetime goes back into the file, and settling measures an end against it.
  EXPECT_EQ(disk2->entries().at(0).lifetime, Clock::Duration(12h)) << "keeps the lifetime it was set for";
  EXPECT_EQ(suppressionsOf(disk2->entries(), second.wallTime(), second.monotonicTime()), diskOut)
      << "the same end, read back from the new process";

  // The block was set for 2 h and 1 h 10 min have passed on the wall, so 50 min are left. Looking
  // one second before the end and at the end itself shows that an entry is already gone at its
  // end.
  second.advance(50min - 1s);
  EXPECT_TRUE(traffic2->get("Route-1")) << "the block has a second left";
  second.advance(1s);
  EXPECT_FALSE(traffic2->get("Route-1")) << "and ends when it would have without the restart";
  second.advance(10h - 1s);  // the disk alarm had 10 h 50 min left at the start
  EXPECT_TRUE(disk2->get("/"));
  second.advance(1s);
  EXPECT_FALSE(disk2->get("/"));
}

class CheckStateFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("state/check-state.json"); }
  // lstat() and not stat(), so that a symbolic link is reported as itself and not as its target.
  // The check is an EXPECT because a fatal assertion needs a function returning void; on failure
  // the caller gets the zeroed struct.
  struct stat statOf(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(CheckStateFileTest, MissingFileIsAFreshHost) {
  // There are three outcomes: an error when something is there but cannot be used, success holding
  // nothing when there is no file, and success holding a state. Hence the tests of both read and
  // *read before a state is used.
  auto read = readCheckState(path(), kNow);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(loadCheckState(path(), kNow), CheckState{});
  EXPECT_FALSE(std::filesystem::exists(path())) << "loading writes nothing";
}

TEST_F(CheckStateFileTest, SavedPrivatelyAndReadBackSettled) {
  ASSERT_TRUE(saveCheckState(path(), sample()));
  const struct stat st = statOf(path());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(statOf(dir_.file("state")).st_mode & 07777, 0700u) << "the directory made for it";
  // Reading settles the state against the time given. At kNow + 120 the ends at kNow + 3600 and
  // kNow + 7200 are still ahead and within their lifetimes, so they stay as saved.
  auto read = readCheckState(path(), kNow + 120);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, settleCheckState(sample(), kNow + 120)) << "the /var/spool entry ended meanwhile";

  // A file that someone made readable is made private again at the next save.
  ::chmod(path().c_str(), 0644);
  ASSERT_TRUE(saveCheckState(path(), sample()));
  EXPECT_EQ(statOf(path()).st_mode & 07777, 0600u);
}

TEST_F(CheckStateFileTest, LinkInItsPlaceIsNeverFollowed) {
  const std::string target = dir_.write("precious", "not ours\n", 0644);
  std::filesystem::create_directories(dir_.file("state"));
  std::filesystem::create_symlink(target, path());

  auto read = readCheckState(path(), kNow);
  ASSERT_FALSE(read) << "a link is not read through";
  EXPECT_NE(read.error().text.find("link"), std::string::npos) << read.error().text;

  ASSERT_TRUE(saveCheckState(path(), sample()));
  EXPECT_EQ(readFile(target), "not ours\n") << "the link's target is unchanged";
  EXPECT_EQ(statOf(target).st_mode & 07777, 0644u);
  const struct stat st = statOf(path());
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by our own file";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "with our mode, not the target's";

  // At start-up a link is set aside like any damaged file, still not followed.
  std::filesystem::remove(path());
  std::filesystem::create_symlink(target, path());
  test::LogCapture log;
  EXPECT_EQ(loadCheckState(path(), kNow), CheckState{});
  EXPECT_TRUE(std::filesystem::is_symlink(path() + ".broken-" + std::to_string(kNow)));
  EXPECT_EQ(readFile(target), "not ours\n");
}

TEST_F(CheckStateFileTest, DamagedFileIsRenamedAsideAndGivesAFreshHost) {
  const std::string good = encodeCheckState(sample());
  // Each make puts something unusable at the path. Opening a FIFO for reading waits for a writer
  // unless it is opened non-blocking, and nothing writes to this one, so a load that waited would
  // hang the test here.
  struct Case {
    const char* why;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"cut in half",
       [&](const std::string&) { dir_.write("state/check-state.json", good.substr(0, good.size() / 2)); }},
      {"a FIFO (must not hold the start-up)", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"larger than its limit",
       [&](const std::string&) { dir_.write("state/check-state.json", std::string(kMaxCheckStateBytes + 1, ' ')); }},
  };
  // The time goes up by one for each case, which gives each file set aside a name of its own. The
  // first case is therefore kept under kNow + 1, which the check after the loop reads.
  std::int64_t now = kNow;
  for (const Case& c : cases) {
    std::filesystem::create_directories(dir_.file("state"));
    c.make(path());
    test::LogCapture log;
    EXPECT_EQ(loadCheckState(path(), ++now), CheckState{}) << c.why;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path()))) << c.why;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path() + ".broken-" + std::to_string(now))))
        << c.why;
    EXPECT_NE(log.text().find("[!] Check state unreadable: "), std::string::npos) << c.why << "\n" << log.text();
  }
  EXPECT_EQ(readFile(path() + ".broken-" + std::to_string(kNow + 1)), good.substr(0, good.size() / 2))
      << "the damaged text is kept for the administrator";
}

// The seam between the caches and the file, as the alarm job and the request task use it.
class CheckStateFileSeam : public CheckStateFileTest {
 protected:
  void SetUp() override { restart(); }
  // A new process: new caches, a new seam over the same file.
  CheckState restart() {
    disk_ = diskCacheOf(clock_);
    traffic_ = trafficCacheOf(clock_);
    file_ = std::make_unique<CheckStateFile>(path(), clock_, *disk_, *traffic_);
    return file_->load();
  }
  // The new file exists beside the old one until the rename, so their inode numbers differ. A
  // number freed earlier may be used again, so the test compares with the latest write and takes a
  // new value after each change.
  ino_t inode() { return statOf(path()).st_ino; }  // each write renames a new file into place

  std::unique_ptr<core::ExpiringCache> disk_;
  std::unique_ptr<core::ExpiringCache> traffic_;
  std::unique_ptr<CheckStateFile> file_;
};

TEST_F(CheckStateFileSeam, WrittenOnlyWhenItChanged) {
  file_->save({}, std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(path())) << "a fresh host's first cycle leaves a file, empty as it is";
  ino_t written = inode();
  file_->save({}, std::nullopt);
  EXPECT_EQ(inode(), written) << "an unchanged state is not written";

  file_->save({{"asterisk", 1}}, std::nullopt);
  EXPECT_NE(inode(), written) << "a process seen";
  written = inode();
  disk_->set("/", "1");
  traffic_->set("Route-1", "1", 2h);
  file_->save({{"asterisk", 1}}, std::nullopt);
  EXPECT_NE(inode(), written) << "two suppressions";
  written = inode();
  const std::string text = readFile(path());
  // Each save works the ends out from the time left. After 30 s the block has 7170 s left and the
  // wall reads kNow + 30, again kNow + 7200. An end that drifted by a second would cause a
  // needless write.
  for (int cycle = 0; cycle < 10; ++cycle) {
    clock_.advance(30s);
    file_->save({{"asterisk", 1}}, std::nullopt);
  }
  EXPECT_EQ(inode(), written) << "suppressions that run on are the same ends, cycle after cycle";

  // The wall clock is stepped forward an hour: the suppressions still end when they would
  // have in monotonic time, which is now an hour later on the wall clock. One rewrite.
  clock_.setWallTime(clock_.wallTime() + 1h);
  file_->save({{"asterisk", 1}}, std::nullopt);
  EXPECT_NE(inode(), written);
  // By now 300 s have passed and the wall has jumped 3600 s, so it reads kNow + 3900 with 42900 s
  // of the disk alarm left: the end is kNow + 46800. That is within one lifetime of this now, so
  // the read does not cut it.
  auto read = readCheckState(path(), unixSeconds(clock_.wallTime()));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->disk, (std::vector<Suppression>{{"/", kNow + 3600 + 12 * 3600, 12 * 3600}}));
  written = inode();
  clock_.advance(30s);
  file_->save({{"asterisk", 1}}, std::nullopt);
  EXPECT_EQ(inode(), written);

  // The traffic block ends: the next save drops it.
  clock_.advance(2h);
  file_->save({{"asterisk", 1}}, std::nullopt);
  read = readCheckState(path(), unixSeconds(clock_.wallTime()));
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->traffic.empty());
  EXPECT_EQ((*read)->disk.size(), 1u);
}

TEST_F(CheckStateFileSeam, LoadSeedsTheCachesAndRewritesCutEnds) {
  CheckState onDisk;
  onDisk.processes = {{"asterisk", 0}};
  onDisk.lastLogin = 99;
  onDisk.disk = {{"/", kNow + 86400 + 43200, 43200}, {"/gone", kNow - 1, 43200}};  // stepped back a day; ended
  onDisk.traffic = {{"Route-1", kNow + 1800, 7200}};                              // a block with 30 min left
  ASSERT_TRUE(saveCheckState(path(), onDisk));

  const CheckState loaded = restart();
  EXPECT_EQ(loaded.processes, onDisk.processes);
  EXPECT_EQ(loaded.lastLogin, 99);
  EXPECT_EQ(disk_->keys(), std::vector<std::string>{"/"});
  EXPECT_TRUE(traffic_->get("Route-1"));

  // The first save writes the cut end, so that a later start does not cut it afresh from its
  // own "now" (which would make the suppression last for ever across restarts).
  file_->save(loaded.processes, loaded.lastLogin);
  // readCheckState() would cut the end itself on the way in, and a file still holding the old one
  // would look right.
  auto written = decodeCheckState(readFile(path()));  // as it stands, not settled
  ASSERT_TRUE(written);
  EXPECT_EQ(written->disk, (std::vector<Suppression>{{"/", kNow + 43200, 43200}}));
  EXPECT_EQ(written->traffic, onDisk.traffic) << "a running block keeps its end";

  clock_.advance(30min);
  EXPECT_FALSE(traffic_->get("Route-1"));
  clock_.advance(12h - 30min - 1s);
  EXPECT_TRUE(disk_->get("/"));
  clock_.advance(1s);
  EXPECT_FALSE(disk_->get("/")) << "12 h from the start, not 36 h";
}

TEST_F(CheckStateFileSeam, SaveCachesKeepsTheStatesLastGiven) {
  disk_->set("/", "1");
  file_->save({{"asterisk", 1}}, 42);
  disk_->remove("/");  // what "putalertconfig" does, on the request task
  // saveCaches() is given no states or login, so it has to write those of the last save() again.
  // Empty ones would make the next start look like a fresh host, which raises nothing for a
  // process that stopped in between.
  file_->saveCaches();
  const CheckState after = restart();
  EXPECT_TRUE(after.disk.empty()) << "the file forgot the disk alarm too";
  EXPECT_EQ(after.processes, (ProcessStates{{"asterisk", 1}}));
  EXPECT_EQ(after.lastLogin, 42);
}

TEST_F(CheckStateFileSeam, FailedWriteIsLoggedOnceUntilOneSucceeds) {
  // A directory cannot be made where a regular file stands, whatever the user's rights, so the
  // save fails for root as well.
  dir_.write("blocked", "a file where its directory should be");
  CheckStateFile file(dir_.file("blocked/check-state.json"), clock_, *disk_, *traffic_);
  test::LogCapture log;
  file.save({{"asterisk", 1}}, std::nullopt);
  file.save({{"asterisk", 0}}, std::nullopt);
  // First and last match at the same place mean at most one message. Two searches that find
  // nothing are equal too, so the next check is needed to show that there is one.
  EXPECT_EQ(log.text().find("[!] Check state not saved: "), log.text().rfind("[!] Check state not saved: "))
      << log.text();
  EXPECT_NE(log.text().find("[!] Check state not saved: "), std::string::npos) << log.text();
}

// The checks themselves, given state and giving it back.

TEST(ProcessCheckState, StatesInAndOut) {
  AlertConfig config;
  config.Email = "ops@example.com";
  config.Processes = std::vector<ProcessItem>{{"asterisk", true}, {"httpd", false}};
  // The check compares what runs now with the previous states given to it and returns the new
  // ones. With 1 before and not running now it raises "down" and gives 0. A name without a
  // previous state has nothing to compare with, so it is recorded without an alarm.
  struct Case {
    const char* why;
    ProcessStates previous;
    bool running;
    std::vector<std::string> alarms;  // values of the "proc" alarms
    ProcessStates states;
  } cases[] = {
      {"fresh host: a first observation raises nothing", {}, true, {}, {{"asterisk", 1}}},
      {"stopped while the agent restarted", {{"asterisk", 1}}, false, {"down"}, {{"asterisk", 0}}},
      {"started while the agent restarted", {{"asterisk", 0}}, true, {"up"}, {{"asterisk", 1}}},
      {"unchanged across the restart", {{"asterisk", 1}}, true, {}, {{"asterisk", 1}}},
      {"a disabled item's state and that of one no longer watched are kept",
       {{"asterisk", 1}, {"httpd", 0}, {"old", 1}}, true, {}, {{"asterisk", 1}, {"httpd", 0}, {"old", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    ProcessCheck got = checkProcessAlarms(config, "id", [&](const std::string& name) {
      asked.push_back(name);
      return c.running;
    }, c.previous);
    std::vector<std::string> values;
    for (const Alarm& a : got.alarms) {
      EXPECT_EQ(a, (Alarm{"id", "proc", "asterisk", a.Value, "ops@example.com"})) << c.why;
      values.push_back(a.Value);
    }
    EXPECT_EQ(values, c.alarms) << c.why;
    EXPECT_EQ(got.states, c.states) << c.why;
    EXPECT_EQ(asked, std::vector<std::string>{"asterisk"}) << c.why << ": the disabled one is not looked up";
  }
  ProcessWatch loaded({{"asterisk", 1}});
  EXPECT_EQ(loaded.checkProcessAlarms(config, "id", [](const std::string&) { return false; }).size(), 1u)
      << "a watch made from a loaded state compares with it";
  EXPECT_EQ(loaded.states(), (ProcessStates{{"asterisk", 0}}));
}

TEST(LoginCheckState, MarkInAndOut) {
  AlertConfig config;
  config.WebLogin = true;
  const StampTime t = 1'000'000;
  auto line = [](StampTime time) { return LoginLine{"2026 Jan 5 09:07:03", time, "carol", "10.1.2.3."}; };
  // An alarm needs a mark and a login strictly later than it, and the mark does not move back: a
  // line at t - 1 leaves it at t, so the login at t is not reported again. No mark and a mark of
  // kZeroTime differ: for the same line at t the first sets the mark quietly, the second raises an
  // alarm.
  struct Case {
    const char* why;
    std::optional<LoginLine> last;
    std::optional<StampTime> seen;
    bool alarm;
    std::optional<StampTime> mark;
  } cases[] = {
      {"fresh host, no login line", std::nullopt, std::nullopt, false, std::nullopt},
      {"fresh host: the newest login only sets the mark", line(t), std::nullopt, false, t},
      {"a login made while the agent was down", line(t + 1), t, true, t + 1},
      {"the login seen before the restart", line(t), t, false, t},
      {"a rotated log holding an older login", line(t - 1), t, false, t},
      {"a log without login lines keeps the mark", std::nullopt, t, false, t},
      {"a stamp that did not read is never later", line(kZeroTime), t, false, t},
      {"after a mark of the zero time any readable login is later", line(t), kZeroTime, true, t},
  };
  for (const Case& c : cases) {
    LoginCheck got = decideLastLogin(config, "id", c.last, c.seen);
    EXPECT_EQ(got.alarms.size(), c.alarm ? 1u : 0u) << c.why;
    if (c.alarm && !got.alarms.empty()) {
      EXPECT_EQ(got.alarms[0], (Alarm{"id", "login", "carol", "2026 Jan 5 09:07:03,carol,10.1.2.3.", ""})) << c.why;
    }
    EXPECT_EQ(got.lastloginTime, c.mark) << c.why;
  }
  config.WebLogin = false;
  EXPECT_EQ(checkLastLogin(config, "id", std::tm{}, "/nonexistent", t).lastloginTime, t)
      << "the watch off keeps the mark for when it is on again";
}

TEST(DiskCheckState, SuppressionsInAndOut) {
  AlertConfig config;
  config.Partitions = std::vector<PartitionItem>{{"/", 90}};
  stats::DiskStatus full;
  full.Used = 950ull << 20;
  full.Avail = 50ull << 20;
  struct Case {
    const char* why;
    std::vector<Suppression> in;  // what the file held
    bool alarm;
    std::vector<Suppression> out;  // what it holds after the check
  } cases[] = {
      {"no suppression: an alarm and 12 h of quiet", {}, true, {{"/", kNow + 43200, 43200}}},
      {"a suppression still running", {{"/", kNow + 600, 43200}}, false, {{"/", kNow + 600, 43200}}},
      {"a suppression that ended while the agent was down", {{"/", kNow - 600, 43200}}, true,
       {{"/", kNow + 43200, 43200}}},
      {"a suppression of another partition", {{"/data", kNow + 600, 43200}}, true,
       {{"/", kNow + 43200, 43200}, {"/data", kNow + 600, 43200}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto cache = diskCacheOf(clock);
    // The clock is new and still at its start, so kNow is its present, and an entry that ended 600
    // s before does not hold the alarm back.
    restoreSuppressions(*cache, c.in, kNow);
    Alarms got = checkDiskAlarms(config, "id", *cache, [&](const std::string&) { return full; });
    EXPECT_EQ(got.size(), c.alarm ? 1u : 0u) << c.why;
    // An alarm held back does not start a new 12 h: the running suppression keeps its end of kNow
    // + 600. The entries come out in order of key, so / stands first although it was set after
    // /data was restored.
    EXPECT_EQ(suppressionsOf(cache->entries(), clock.wallTime(), clock.monotonicTime()), c.out) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::alarms
