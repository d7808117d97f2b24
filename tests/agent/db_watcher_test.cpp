// The database watcher on a test clock: when it pings, what it logs, and that it goes quiet
// once the database answers again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(MysqlReconnect, PingsAtOnceThenEveryPeriodAndReportsOnlyFailures) {
  test::FakeClock clock;
  test::LogCapture log;
  // The database is down for the first two pings and answers from the third on.
  std::atomic<int> pings{0};
  auto ping = [&]() -> Status {
    if (++pings <= 2) return fail("Error 2003: Can't connect to server on '127.0.0.1' (111)");
    return {};
  };
  const std::string line = " [!] MySQL ping failed: Error 2003: Can't connect to server on '127.0.0.1' (111)\n";

  std::jthread watcher([&](std::stop_token stop) { mysqlReconnect(clock, ping, stop); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(pings, 1) << "the first ping happens at once";
  EXPECT_EQ(countOf(log.text(), line), 1u) << log.text();

  clock.advance(kMysqlWatchPeriod - 1s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(pings, 1) << "no ping before the period is over";

  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(pings, 2) << "the second ping, one period after the first";
  EXPECT_EQ(countOf(log.text(), line), 2u) << log.text();

  for (int expected : {3, 4}) {
    clock.advance(kMysqlWatchPeriod);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(pings, expected);
    EXPECT_EQ(countOf(log.text(), line), 2u) << "nothing is logged once the database answers\n" << log.text();
  }

  watcher.request_stop();
  watcher.join();
  EXPECT_EQ(pings, 4) << "a stop ends the sleep without another ping";
}

}  // namespace
}  // namespace quorvel::agent
