/*
 * Checks a key-value cache whose entries expire, driven by a FakeClock so that hours pass without
 * waiting. An entry is live while its age is below its lifetime; from then on lookups and listings
 * hide it, but it still counts in size() until a purge. A purge comes from purgeExpired() or from
 * the first set() once the purge period has passed. The last tests cover use from several threads
 * and entries carried over a restart.
 */
#include "agent/core/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

TEST(ExpiringCache, EntryIsLiveForItsLifetimeOnly) {
  struct Case {
    const char* why;
    std::optional<Clock::Duration> lifetime;  // nothing: the cache's default of 12 h
    Clock::Duration age;
    bool live;
  };
  const Case cases[] = {
      {"default lifetime, one second before its end", std::nullopt, 12h - 1s, true},
      {"default lifetime, at its end", std::nullopt, 12h, false},
      {"explicit lifetime (a route blocked for 3 h), just before its end", 3h, 3h - 1ms, true},
      {"explicit lifetime, at its end", 3h, 3h, false},
      {"explicit lifetime longer than the default", 24h, 23h, true},
      {"zero lifetime (a window of 0 minutes) is never live", 0s, 0s, false},
      {"negative lifetime is never live", -5min, 0s, false},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto cache = ExpiringCache::create(clock, kDiskCacheLifetime, kDiskCachePurgeEvery).value();
    if (c.lifetime) {
      cache->set("/var", "1", *c.lifetime);
    } else {
      cache->set("/var", "1");
    }
    clock.advance(c.age);
    EXPECT_EQ(cache->get("/var").has_value(), c.live) << c.why;
    // keys() must agree with get() on the moment an entry ends.
    EXPECT_EQ(cache->keys().size(), c.live ? 1u : 0u) << c.why;
  }
}

class ExpiringCacheTest : public ::testing::Test {
 protected:
  // clock_ stands before cache_ because members are built in this order, and the cache is created
  // on the clock.
  FakeClock clock_;
  std::unique_ptr<ExpiringCache> cache_ =
      ExpiringCache::create(clock_, kTrafficCacheLifetime, kTrafficCachePurgeEvery).value();
};

TEST_F(ExpiringCacheTest, SetReplacesValueAndLifetime) {
  cache_->set("Route-1", "1", 1h);
  clock_.advance(30min);
  // Set at 30 min with the default 6 h, the entry now ends at 6 h 30 min. The check at 2 h 30 min
  // would fail if the first end, at 1 h, still counted.
  cache_->set("Route-1", "2");
  clock_.advance(2h);
  EXPECT_EQ(cache_->get("Route-1"), "2") << "the second set brings its value and the default 6 h";
  EXPECT_EQ(cache_->size(), 1u);
}

TEST_F(ExpiringCacheTest, RemoveAndListingsSeeOnlyLiveEntries) {
  cache_->set("/home", "1");
  cache_->set("/", "1");
  cache_->set("/boot", "1", 1min);
  cache_->set("/var", "1");
  cache_->remove("/var");
  cache_->remove("/not-there");  // absent keys are no error
  // One minute is the whole lifetime of /boot, so it is expired from this instant. Four sets less
  // one removal leave three stored entries.
  clock_.advance(1min);

  EXPECT_EQ(cache_->get("/var"), std::nullopt) << "removed";
  EXPECT_EQ(cache_->keys(), (std::vector<std::string>{"/", "/home"})) << "live keys in ascending order";
  EXPECT_EQ(cache_->items(), (std::vector<std::pair<std::string, std::string>>{{"/", "1"}, {"/home", "1"}}));
  EXPECT_EQ(cache_->size(), 3u) << "the expired /boot stays until a purge";
  EXPECT_EQ(cache_->purgeExpired(), 1u);
  EXPECT_EQ(cache_->size(), 2u);
}

TEST(ExpiringCachePurge, FirstSetAfterThePeriodPurges) {
  // trafficCache: entries live 6 h, purged every 12 h.
  FakeClock clock;
  auto cache = ExpiringCache::create(clock, kTrafficCacheLifetime, kTrafficCachePurgeEvery).value();
  cache->set("Route-1", "1");
  cache->set("Route-2", "1", 24h);
  clock.advance(12h - 1s);
  // Route-1 ended at 6 h, yet this set comes one second before the purge period is over and leaves
  // it stored.
  cache->set("Route-3", "1");
  EXPECT_EQ(cache->get("Route-1"), std::nullopt) << "expired, though not purged yet";
  EXPECT_EQ(cache->size(), 3u) << "no purge before 12 h";
  clock.advance(1s);
  cache->get("Route-2");
  cache->remove("Route-9");
  EXPECT_EQ(cache->size(), 3u) << "reads and removals do not purge";
  cache->set("Route-4", "1");
  // The size is 3 before and after because Route-1 left and Route-4 came. keys() hides expired
  // entries anyway, so it takes the size to prove the purge.
  EXPECT_EQ(cache->keys(), (std::vector<std::string>{"Route-2", "Route-3", "Route-4"}));
  EXPECT_EQ(cache->size(), 3u) << "the set at 12 h purged the expired entry and kept the live ones";
}

TEST(ExpiringCacheConcurrency, TasksShareTheCache) {
  // The alarm job sets (and so purges) and reads while the request task removes and lists,
  // and time moves on. Every value must still belong to its key; TSan checks the locking.
  constexpr int kRounds = 500;
  FakeClock clock;
  auto cache = ExpiringCache::create(clock, 2s, 1s).value();
  std::atomic<int> badReads{0};
  {
    // The jthreads are joined when this inner block ends, so the checks after it run with no task
    // left.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {  // alarm job
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "/mnt/" + std::to_string(i % 16);
        if (auto value = cache->get(key); value && *value != key) ++badReads;
        // Lifetimes of 1 s and 5 s are mixed so that a purge can meet expired and live entries
        // together.
        cache->set(key, key, (i % 3 == 0) ? 1s : 5s);
      }
    });
    tasks.emplace_back([&] {  // request task
      for (int i = 0; i < kRounds; ++i) {
        cache->remove("/mnt/" + std::to_string(i % 16));
        for (const auto& [key, value] : cache->items()) {
          if (key != value) ++badReads;
        }
        // Keys run from /mnt/0 to /mnt/15, hence 16 at most.
        if (cache->keys().size() > 16) ++badReads;
      }
    });
    tasks.emplace_back([&] {
      for (int second = 0; second < 200; ++second) clock.advance(1s);  // sets purge as time passes
    });
  }
  EXPECT_EQ(badReads.load(), 0);
  // 5 s is the longest lifetime used. No set follows that could purge, so the purge is called by
  // hand.
  clock.advance(5s);
  EXPECT_TRUE(cache->items().empty()) << "every entry has outlived its lifetime";
  cache->purgeExpired();
  EXPECT_EQ(cache->size(), 0u);
}

// What the check state file carries over a restart: an entry's end and the lifetime it was set for.
TEST_F(ExpiringCacheTest, EntriesGiveEndAndLifetimeAndRestoredOnesKeepTheirs) {
  cache_->set("Route-1", "1");
  cache_->restore("Route-2", "1", 2h, 30min);  // set 90 min ago by an earlier run
  // The clock has not moved since the two calls, so the ends can be compared exactly. Route-2 has
  // 30 min left of its 2 h and must end then, not 2 h from now.
  const Clock::MonoTime now = clock_.monotonicTime();
  EXPECT_EQ(cache_->entries(), (std::vector<ExpiringCache::Entry>{{"Route-1", "1", now + 6h, kTrafficCacheLifetime},
                                                                  {"Route-2", "1", now + 30min, 2h}}));
  clock_.advance(30min - 1s);
  EXPECT_TRUE(cache_->get("Route-2"));
  clock_.advance(1s);
  EXPECT_FALSE(cache_->get("Route-2"));
  EXPECT_EQ(cache_->entries().size(), 1u) << "expired entries are not listed";
}

}  // namespace
}  // namespace quorvel::core
