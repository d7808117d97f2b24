/*
 * Checks the CSV text that getCSV builds from a MetricStore, and the date format it writes in
 * front of a row. Entries go in through set under Unix-second keys, and the expected text is
 * compared whole, so a stray comma or line end fails the test. Time comes from a FakeClock that
 * stands still unless a test moves it, which lets expiry be tested to the millisecond.
 */
#include "agent/stats/chart_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace quorvel::stats {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ScopedTz;

// Dates in UTC, whatever zone the machine is in.
class ChartExportTest : public ::testing::Test {
 protected:
  ScopedTz utc_{"UTC0"};
  // Declared before store_, which is created from it: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  FakeClock clock_;
  std::unique_ptr<MetricStore> store_ = MetricStore::create(clock_).value();
};

TEST(ChartDate, MonthFromZeroAndNoPadding) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 3;
  t.tm_mday = 15;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  // Year 126 counts from 1900 and becomes 2026, while tm_mon 3 is written as it stands.
  EXPECT_EQ(chartDate(t), "2026/3/15 14:5:9") << "15 April, 14:05:09";
}

TEST_F(ChartExportTest, TextOfEachStore) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> entries;  // key, value
    const std::vector<std::string_view>* labels;
    std::string want;
  } cases[] = {
      {"an empty store: the header alone, no line end", {}, &kLoadLabels, "Date,"},
      {"one load reading: two lines, neither ending in a comma",
       {{"1776261909", "0.52,0.61,0.70"}},
       &kLoadLabels,
       "Date,load1,load5,load15\n2026/3/15 14:5:9,0.52,0.61,0.70\n"},
      {"the CPU figure keeps its blank; 31 January is month 0, December month 11; oldest first",
       {{"1769850307", " 7.125"}, {"1764633598", "100.000"}},
       &kCpuLabels,
       "Date,% used\n2025/11/1 23:59:58,100.000\n2026/0/31 9:5:7, 7.125\n"},
      {"memory figures as stored", {{"1776254400", "45.68,0.00"}}, &kRamLabels,
       "Date,% ram used,% swap used\n2026/3/15 12:0:0,45.68,0.00\n"},
      {"an empty calls figure stays an empty column",
       {{"1776254400", "7,4,2"}, {"1776254405", "0,0,"}},
       &kAsteriskLabels,
       "Date,SIP Peers Total,SIP Peers Online,Current Calls\n2026/3/15 12:0:0,7,4,2\n2026/3/15 12:0:5,0,0,\n"},
      {"a key that is not a number is dated at the epoch", {{"x", "1.00,2.00,3.00"}}, &kLoadLabels,
       "Date,load1,load5,load15\n1970/0/1 0:0:0,1.00,2.00,3.00\n"},
      {"the header names the figures of the first entry", {{"1776254400", "1"}, {"1776254405", "1,2"}},
       &kLoadLabels, "Date,load1\n2026/3/15 12:0:0,1\n2026/3/15 12:0:5,1,2\n"},
  };
  for (const auto& c : cases) {
    // A store of its own per case, so that rows of an earlier case cannot turn up in this one. The
    // clock does not move, so the entries are still live when exported.
    auto store = MetricStore::create(clock_).value();
    for (const auto& [key, value] : c.entries) store->set(key, value, kMetricLifetime);
    EXPECT_EQ(getCSV(*store, *c.labels), c.want) << c.why;
  }
}

TEST_F(ChartExportTest, ReadingsOlderThanFiveMinutesAreGone) {
  store_->set(metricKey(clock_.wallTime()), "0.10,0.20,0.30", kMetricLifetime);
  clock_.advance(5s);
  store_->set(metricKey(clock_.wallTime()), "0.40,0.50,0.60", kMetricLifetime);
  // The first reading is now 299.999 s old and the second 294.999 s.
  clock_.advance(kMetricLifetime - 5s - 1ms);
  EXPECT_EQ(getCSV(*store_, kLoadLabels),
            "Date,load1,load5,load15\n2026/3/15 12:0:0,0.10,0.20,0.30\n2026/3/15 12:0:5,0.40,0.50,0.60\n")
      << "both live just before 300 s";
  clock_.advance(1ms);
  EXPECT_EQ(getCSV(*store_, kLoadLabels), "Date,load1,load5,load15\n2026/3/15 12:0:5,0.40,0.50,0.60\n")
      << "the first reading has outlived its 300 s";
}

}  // namespace
}  // namespace quorvel::stats
