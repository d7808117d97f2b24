/*
 * Tests the store that keeps readings under Unix-second keys for a limited life. An entry ends in
 * two stages: once its lifetime has run out visit leaves it out, but it still counts in size()
 * until a sweep removes it, either through purgeExpired or as part of a later set. Tests therefore
 * compare listed, which shows live entries, with size(), which shows held ones. A FakeClock moves
 * time by exact steps, and the last test runs writers, readers and the clock in parallel.
 */
#include "agent/stats/metric_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/expiring_cache.h"
#include "tests/support/fake_clock.h"

namespace quorvel::stats {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using Listing = std::vector<std::pair<std::string, std::string>>;

// Copies each view into a string, so that the listing can be compared after visit has returned.
Listing listed(const MetricStore& store) {
  Listing out;
  store.visit([&](std::string_view key, std::string_view value) { out.emplace_back(key, value); });
  return out;
}

// A store whose sweep period is too long to end during a test, so that size() shows exactly
// what the test did.
class MetricStoreTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::unique_ptr<MetricStore> store_ = MetricStore::create(clock_, 24h).value();
};

TEST(MetricKey, UnixSecondInDecimal) {
  const Clock::WallTime start{FakeClock::kStartUnixSeconds};
  EXPECT_EQ(metricKey(start), "1776254400");
  EXPECT_EQ(metricKey(start + 999ms), "1776254400") << "a reading belongs to the second it was taken in";
}

TEST_F(MetricStoreTest, VisitListsLiveEntriesInAscendingKeyOrder) {
  // Written out of order. Keys of ten digits sort alike as text and as numbers, so key order is
  // also time order.
  store_->set("1776254410", "0.30,0.20,0.10", kMetricLifetime);
  store_->set("1776254400", "0.10,0.20,0.30", kMetricLifetime);
  store_->set("1776254405", "0.20,0.20,0.20", 10s);  // a shorter life of its own
  EXPECT_EQ(listed(*store_), (Listing{{"1776254400", "0.10,0.20,0.30"},
                                      {"1776254405", "0.20,0.20,0.20"},
                                      {"1776254410", "0.30,0.20,0.10"}}))
      << "ascending key order whatever the order of the writes";

  // Exactly the lifetime of the middle entry: the end of a life is exclusive, so the entry is gone
  // at 10 s and not a moment later.
  clock_.advance(10s);
  EXPECT_EQ(listed(*store_), (Listing{{"1776254400", "0.10,0.20,0.30"}, {"1776254410", "0.30,0.20,0.10"}}))
      << "an expired entry is no longer listed, even before a sweep";
  EXPECT_EQ(store_->size(), 3u) << "the sweep has not run";
}

TEST_F(MetricStoreTest, EntryLivesExactlyItsLifetime) {
  store_->set("1776254400", " 7.125", kMetricLifetime);
  store_->set("1776254401", "zero", 0s);
  store_->set("1776254402", "negative", -1s);
  EXPECT_EQ(listed(*store_), (Listing{{"1776254400", " 7.125"}})) << "a lifetime of zero or less is never live";
  clock_.advance(kMetricLifetime - 1ms);
  EXPECT_EQ(listed(*store_).size(), 1u) << "still live just before 300 s";
  clock_.advance(1ms);
  EXPECT_TRUE(listed(*store_).empty()) << "gone once 300 s have passed";
}

TEST_F(MetricStoreTest, PutReplacesValueAndLifetimeOfTheSameKey) {
  // Two readings in the same second leave one entry: the later value, living from the later write.
  store_->set("1776254400", "10.00,0.00", kMetricLifetime);
  clock_.advance(100s);
  store_->set("1776254400", "20.00,0.00", kMetricLifetime);
  EXPECT_EQ(store_->size(), 1u);
  // This is 399 s after the first write and 299 s after the second. Had the rewrite kept the first
  // lifetime, the entry would have ended at 300 s.
  clock_.advance(kMetricLifetime - 1s);
  EXPECT_EQ(listed(*store_), (Listing{{"1776254400", "20.00,0.00"}})) << "lives 300 s from the second write";
}

TEST_F(MetricStoreTest, SweepRemovesOnlyExpiredEntries) {
  store_->set("1776254400", "a", 5s);
  store_->set("1776254401", "b", 10s);
  store_->set("1776254402", "c", kMetricLifetime);
  // At 10 s "a" is 5 s past its end and "b" exactly at it; both count as expired for the sweep, as
  // they would for visit.
  clock_.advance(10s);
  EXPECT_EQ(store_->purgeExpired(), 2u);
  EXPECT_EQ(listed(*store_), (Listing{{"1776254402", "c"}}));
  EXPECT_EQ(store_->size(), 1u);
}

TEST(MetricStoreSweep, WritesSweepAtMostOncePerPeriod) {
  FakeClock clock;
  auto store = MetricStore::create(clock, 1s).value();
  store->set("1776254400", "a", 5s);
  clock.advance(5s);
  store->set("1776254405", "b", kMetricLifetime);
  EXPECT_EQ(store->size(), 1u) << "the first write after the period sweeps the expired entry";
  // Dead from the start, so a sweep by the next write would take it away and leave two entries.
  store->set("1776254406", "c", 0s);
  store->set("1776254407", "d", kMetricLifetime);
  EXPECT_EQ(store->size(), 3u) << "no second sweep inside the same period";
  clock.advance(1s);
  // Removes "c" and adds "e": the size stays at 3, with "b", "d" and "e" held. Without the sweep
  // it would be 4.
  store->set("1776254408", "e", kMetricLifetime);
  EXPECT_EQ(store->size(), 3u) << "the next period's first write sweeps again";
  EXPECT_EQ(listed(*store).front().first, "1776254405");
}

TEST(MetricStoreSweep, StoresAndCachesStartNoTask) {
  // An idle agent must not wake for expiry: the four stores and two caches run no thread.
  auto threads = [] {
    // The thread count of this process as Linux reports it. substr(8) drops "Threads:" and stoi
    // skips the white space after it; -1 means that the line was not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  FakeClock clock;
  const int before = threads();
  std::vector<std::unique_ptr<MetricStore>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(MetricStore::create(clock).value());
  auto diskCache = core::ExpiringCache::create(clock, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery).value();
  auto trafficCache = core::ExpiringCache::create(clock, core::kTrafficCacheLifetime, core::kTrafficCachePurgeEvery).value();
  // Rules out -1, which would make the next comparison hold without a thread having been counted.
  EXPECT_GT(before, 0);
  EXPECT_EQ(threads(), before);
}

TEST(MetricStoreConcurrency, WritersAndReadersShareTheStore) {
  // Two producers write, and so sweep, while two readers visit and time moves on. Each reader checks that a visit is ordered and that every value belongs to
  // its key, which a write overlapping a read would break; TSan checks the locking itself.
  constexpr int kWrites = 400;
  constexpr int kVisits = 200;
  FakeClock clock;
  auto store = MetricStore::create(clock).value();
  std::atomic<int> badVisits{0};
  {
    // The end of this block joins the tasks, so the checks after it see the final state.
    std::vector<std::jthread> tasks;
    for (int writer = 0; writer < 2; ++writer) {
      tasks.emplace_back([&, writer] {
        for (int i = 0; i < kWrites; ++i) {
          // The writer number keeps the two producers from replacing each other's entry when they
          // write in the same second.
          std::string key = metricKey(clock.wallTime()) + "-" + std::to_string(writer);
          std::string value = "value of " + key;
          store->set(std::move(key), std::move(value), 30s);
        }
      });
    }
    for (int reader = 0; reader < 2; ++reader) {
      tasks.emplace_back([&] {
        for (int i = 0; i < kVisits; ++i) {
          std::string previous;
          store->visit([&](std::string_view key, std::string_view value) {
            if (key <= previous || value != "value of " + std::string(key)) ++badVisits;
            previous = key;
          });
        }
      });
    }
    tasks.emplace_back([&] {
      for (int second = 0; second < 200; ++second) clock.advance(1s);  // writes sweep as time passes
    });
  }
  EXPECT_EQ(badVisits.load(), 0);
  clock.advance(30s);
  EXPECT_TRUE(listed(*store).empty()) << "every entry has outlived its 30 s";
  store->purgeExpired();
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace quorvel::stats
