/*
 * Tests the two producers that fill the metric stores: StatsCollector, which writes load, memory
 * and Asterisk figures in one pass, and CpuSampler, which keeps the previous CPU counters and
 * writes the share of busy time since then. Their inputs are copies of kernel files and a runner
 * that answers Asterisk commands from fixtures, and both write under the second the FakeClock
 * shows. The first tests call them step by step; the last two also run them beside other threads
 * and read the stores back through getCSV.
 */
#include "agent/stats/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/scheduler.h"
#include "agent/stats/chart_export.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel::stats {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::readFile;
using test::TempDir;
using Listing = std::vector<std::pair<std::string, std::string>>;

const std::string kFixtures = QUORVEL_TEST_FIXTURES;

Listing listed(const MetricStore& store) {
  Listing out;
  store.visit([&](std::string_view key, std::string_view value) { out.emplace_back(key, value); });
  return out;
}

// Counts line ends, so the export of an empty store, "Date,", has 0 lines, and one reading gives 2
// with the header.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The Asterisk client as the agent starts it: `<cli> -rx <command>`, answered from a fixture
// file per command; a command without one cannot be started.
class FixtureRunner final : public ProcessRunner {
 public:
  explicit FixtureRunner(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits& limits) override {
    EXPECT_EQ(program, "/usr/sbin/asterisk");
    EXPECT_EQ(limits.time, kAsteriskCliLimits.time);
    if (args.size() != 2 || args[0] != "-rx") return fail("bad arguments");
    auto it = files_.find(args[1]);
    if (it == files_.end()) return fail("fork/exec /usr/sbin/asterisk: No such file or directory");
    ++runs;
    return ProcessOutcome{readFile(kFixtures + "/asterisk/" + it->second), 0, 0};
  }
  std::atomic<int> runs{0};

 private:
  std::map<std::string, std::string> files_;
};

const std::map<std::string, std::string> kBusyPbx = {
    {"core show calls", "core-show-calls.txt"},
    {"sip show peers", "sip-show-peers.txt"},
    {"pjsip show endpoints", "pjsip-show-endpoints.txt"},
};

// A /proc of its own with the fixtures' stat, loadavg and meminfo.
class SamplerTest : public ::testing::Test {
 protected:
  // The tests overwrite and remove these files, so they work on copies in a directory of their
  // own.
  SamplerTest() {
    for (const char* name : {"stat", "loadavg", "meminfo"}) proc_.write(name, readFile(kFixtures + "/proc/" + name));
  }
  std::string key(std::chrono::seconds after = 0s) const {
    return std::to_string((FakeClock::kStartUnixSeconds + after).count());
  }

  FakeClock clock_;
  TempDir proc_;
  std::unique_ptr<MetricStore> cpuStore_ = MetricStore::create(clock_).value();
  std::unique_ptr<MetricStore> loadStore_ = MetricStore::create(clock_).value();
  std::unique_ptr<MetricStore> memStore_ = MetricStore::create(clock_).value();
  std::unique_ptr<MetricStore> asteriskStore_ = MetricStore::create(clock_).value();
};

TEST_F(SamplerTest, AsteriskFiguresFromEveryFixture) {
  // The last figure tells two failures apart. If the client runs but prints a complaint, calls is
  // what the pipeline left, which is nothing: "0,0,". If sip show peers cannot be started, calls
  // is 0 even though the calls fixture lists 2.
  struct Case {
    const char* why;
    std::map<std::string, std::string> files;  // command -> fixture; a missing one cannot start
    std::string want;
  } cases[] = {
      {"busy PBX: 4 SIP peers + 3 PJSIP endpoints, 2 + 2 online, 2 calls", kBusyPbx, "7,4,2"},
      {"one call (singular)",
       {{"core show calls", "core-show-calls.one.txt"}, {"sip show peers", "sip-show-peers.txt"},
        {"pjsip show endpoints", "pjsip-show-endpoints.txt"}},
       "7,4,1"},
      {"no calls, no PJSIP endpoints",
       {{"core show calls", "core-show-calls.idle.txt"}, {"sip show peers", "sip-show-peers.txt"},
        {"pjsip show endpoints", "pjsip-no-endpoints.txt"}},
       "4,2,0"},
      {"SIP driver not loaded: its complaint counts no peers",
       {{"core show calls", "core-show-calls.txt"}, {"sip show peers", "sip-not-loaded.txt"},
        {"pjsip show endpoints", "pjsip-show-endpoints.txt"}},
       "3,2,2"},
      {"PJSIP driver not loaded",
       {{"core show calls", "core-show-calls.txt"}, {"sip show peers", "sip-show-peers.txt"},
        {"pjsip show endpoints", "pjsip-not-loaded.txt"}},
       "4,2,2"},
      {"Asterisk not running: no peers, and calls as the pipeline printed them (nothing)",
       {{"core show calls", "not-running.txt"}, {"sip show peers", "not-running.txt"},
        {"pjsip show endpoints", "not-running.txt"}},
       "0,0,"},
      {"SIP text of a single word (its pipeline could not run): no SIP total, calls 0",
       {{"core show calls", "core-show-calls.txt"}, {"pjsip show endpoints", "pjsip-show-endpoints.txt"}},
       "3,2,0"},
      {"no client at all", {}, "0,0,0"},
  };
  for (const auto& c : cases) {
    FixtureRunner runner(c.files);
    StatsCollector collector(clock_, runner, *loadStore_, *memStore_, *asteriskStore_);
    EXPECT_EQ(collector.sampleAsterisk(), c.want) << c.why;
  }
}

TEST_F(SamplerTest, CollectStatsPutsThreeReadingsUnderOneSecond) {
  FixtureRunner runner(kBusyPbx);
  StatsCollector collector(clock_, runner, *loadStore_, *memStore_, *asteriskStore_, {proc_.path().string()});
  // Still within the first second, so the three readings share the key of 0 s; the 1 ms further
  // down opens the next one.
  clock_.advance(999ms);
  collector.collectStats();
  EXPECT_EQ(listed(*loadStore_), (Listing{{key(), "0.52,0.61,0.70"}}));
  EXPECT_EQ(listed(*memStore_), (Listing{{key(), "45.68,38.27"}}));
  EXPECT_EQ(listed(*asteriskStore_), (Listing{{key(), "7,4,2"}}));
  EXPECT_TRUE(listed(*cpuStore_).empty()) << "the CPU has its own sampler";

  // Kernel files that cannot be read or make no sense skip their own reading only.
  std::filesystem::remove(proc_.file("meminfo"));
  proc_.write("loadavg", "");
  clock_.advance(1ms);
  collector.collectStats();
  // The unchanged lists prove the skip: a reading taken now would stand under key(1s), as the
  // Asterisk one does.
  EXPECT_EQ(listed(*loadStore_), (Listing{{key(), "0.52,0.61,0.70"}}));
  EXPECT_EQ(listed(*memStore_), (Listing{{key(), "45.68,38.27"}}));
  EXPECT_EQ(listed(*asteriskStore_), (Listing{{key(), "7,4,2"}, {key(1s), "7,4,2"}}));
}

TEST_F(SamplerTest, CpuBusyBetweenTwoReadings) {
  CpuSampler sampler(clock_, *cpuStore_, proc_.path().string());
  ASSERT_TRUE(sampler.sampleOnce());
  EXPECT_EQ(listed(*cpuStore_), (Listing{{key(), "60.607"}})) << "the first reading is the average since boot";

  // The total grows by 8430, from 9390 to 17820, so 1000 / 8430 = 11.862 % was busy. The cpu0 line
  // must not be counted.
  proc_.write("stat", "cpu  5705 356 584 11129 23 23 0 0 0 0\ncpu0 1 2 3 4\n");  // +1000 busy, +7430 idle
  clock_.advance(5s);
  ASSERT_TRUE(sampler.sampleOnce());
  clock_.advance(5s);
  ASSERT_TRUE(sampler.sampleOnce());  // nothing moved
  EXPECT_EQ(listed(*cpuStore_), (Listing{{key(), "60.607"}, {key(5s), "11.862"}, {key(10s), " 0.000"}}));

  proc_.write("stat", "");
  auto empty = sampler.sampleOnce();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().text.find(proc_.file("stat")), std::string::npos) << empty.error().text;
  std::filesystem::remove(proc_.file("stat"));
  auto missing = sampler.sampleOnce();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error().text;
  EXPECT_EQ(listed(*cpuStore_).size(), 3u) << "a failed reading stores nothing";
}

TEST_F(SamplerTest, AFailedReadingEndsTheRunWithItsError) {
  // The agent's task ends the process with this error (tests/agent/fatal_test.cpp).
  CpuSampler sampler(clock_, *cpuStore_, proc_.file("missing"));
  // A default stop_token can never report a stop, so run can return here only through the failed
  // read. That read has to come before the first sleep, as nothing moves the clock in this test.
  Status ended = sampler.run(std::stop_token());
  ASSERT_FALSE(ended) << "a stop was never requested";
  EXPECT_NE(ended.error().text.find("missing/stat"), std::string::npos) << ended.error().text;
  EXPECT_TRUE(listed(*cpuStore_).empty());
}

TEST_F(SamplerTest, AMinuteOfSamplingGivesTwelveLinesEach) {
  // The CPU sampler on its own task reads at once and then every 5 s; the scheduler runs
  // collectStats every 5 s from registration, as start-up does.
  FixtureRunner runner(kBusyPbx);
  StatsCollector collector(clock_, runner, *loadStore_, *memStore_, *asteriskStore_, {proc_.path().string()});
  CpuSampler sampler(clock_, *cpuStore_, proc_.path().string());
  core::Scheduler scheduler(clock_);
  scheduler.schedulePeriodic(kSampleEvery, [&] { collector.collectStats(); });
  // Declared after what it uses, so it goes first: at the end of the test the jthread asks for a
  // stop and joins while sampler, clock and stores still exist. run must report success when
  // stopped that way.
  std::jthread cpuTask([&](std::stop_token stop) { EXPECT_TRUE(sampler.run(stop)); });
  // Once the sampler sleeps on the clock its first reading is stored; without the wait the next
  // check could come too early.
  ASSERT_TRUE(clock_.waitForSleepers(1));

  EXPECT_EQ(lineCount(getCSV(*cpuStore_, kCpuLabels)), 2u) << "right after start-up the CPU has a line";
  EXPECT_EQ(getCSV(*loadStore_, kLoadLabels), "Date,") << "the job first runs 5 s after registration";

  // Moves in steps of one second and waits for the sampler to be asleep before going on, so that a
  // reading is taken in the second it is due. tick then runs the job on this thread.
  for (int second = 1; second <= 60; ++second) {
    clock_.advance(1s);
    ASSERT_TRUE(clock_.waitForSleepers(1));
    scheduler.tick(clock_.monotonicTime());
  }
  EXPECT_EQ(lineCount(getCSV(*cpuStore_, kCpuLabels)), 1u + 13u) << "at 0 s, 5 s, ..., 60 s";
  for (const auto* store : {loadStore_.get(), memStore_.get(), asteriskStore_.get()}) {
    EXPECT_EQ(lineCount(getCSV(*store, kLoadLabels)), 1u + 12u) << "at 5 s, 10 s, ..., 60 s";
  }
  EXPECT_EQ(runner.runs.load(), 36) << "three CLI runs per job";
}

TEST_F(SamplerTest, ExportsReadWhileBothProducersWrite) {
  // The CPU sampler and the statistics job write while the request task exports; every
  // export must be whole lines of as many figures as labels. TSan checks the locking itself.
  FixtureRunner runner(kBusyPbx);
  StatsCollector collector(clock_, runner, *loadStore_, *memStore_, *asteriskStore_, {proc_.path().string()});
  CpuSampler sampler(clock_, *cpuStore_, proc_.path().string());
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  {
    // The tasks are joined in reverse order: reader leaves its loop once jobTask has set done,
    // jobTask follows, and cpuTask, which would go on by itself, is stopped last.
    std::jthread cpuTask([&](std::stop_token stop) { EXPECT_TRUE(sampler.run(stop)); });
    std::jthread jobTask([&] {
      // Each pass gets a second of its own, and the 100 s in total stay below the 300 s lifetime,
      // which is why exactly 100 load entries are expected at the end.
      for (int i = 0; i < 100; ++i) {
        collector.collectStats();
        clock_.advance(1s);
      }
      done = true;
    });
    std::jthread reader([&] {
      while (!done) {
        const std::pair<const MetricStore*, const std::vector<std::string_view>*> exports[] = {
            {cpuStore_.get(), &kCpuLabels},
            {loadStore_.get(), &kLoadLabels},
            {memStore_.get(), &kRamLabels},
            {asteriskStore_.get(), &kAsteriskLabels}};
        for (const auto& [store, labels] : exports) {
          const std::string text = getCSV(*store, *labels);
          // Skips the header. No line end means the store was still empty at that moment.
          std::size_t start = text.find('\n');
          if (start == std::string::npos) continue;
          // start stands on the line end before the row looked at and end on the one after it. The
          // row between them has a comma in front of each figure, hence as many commas as labels.
          for (std::size_t end; (end = text.find('\n', start + 1)) != std::string::npos; start = end) {
            const std::string line = text.substr(start + 1, end - start - 1);
            if (std::count(line.begin(), line.end(), ',') != static_cast<long>(labels->size())) ++bad;
          }
          // Catches a last row cut short, which the loop above leaves unseen.
          if (text.back() != '\n') ++bad;
        }
      }
    });
  }
  EXPECT_EQ(bad.load(), 0);
  // No exact count, because the clock moves on without waiting for the sampler.
  EXPECT_GT(listed(*cpuStore_).size(), 1u);
  EXPECT_EQ(listed(*loadStore_).size(), 100u);
}

}  // namespace
}  // namespace quorvel::stats
