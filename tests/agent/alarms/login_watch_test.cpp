/*
 * Checks how web logins in an audit log are read and turned into alarms, from the smallest step
 * up: a stamp, then a whole line, then the newest login of a file searched from its end. Log
 * stamps carry no year, so the tests pass in the current time from which it is worked out. The
 * last tests drive one LoginWatch through successive cycles over a changing log. Order matters
 * there, because a cycle can move the mark of the last login seen and later expectations build on
 * it.
 */
#include "agent/alarms/login_watch.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

const std::string kFixtures = QUORVEL_TEST_FIXTURES;
const std::string kLogin1 =
    "[Jan 15 09:07:03] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.";
const std::string kLogin2 =
    "[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from 192.168.1.44.";

// tm_year counts from 1900 and tm_mon from 0, so at(2026, 4, 15) holds 126, 3 and 15. The hour
// defaults to noon; the fields not set here stay zero.
std::tm at(int year, int month, int day, int hour = 12) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return t;
}

std::string login(const std::string& stamp, const std::string& user) {
  return "[" + stamp + "] LOGIN " + user + ": Web Interface login successful. Accepted request for " + user +
         " from 10.0.0.1.";
}

TEST(LoginWatch, StampLayout) {
  const StampTime jan5 = parseStamp("2024 Jan 5 09:07:03");
  ASSERT_NE(jan5, kZeroTime);
  EXPECT_EQ(parseStamp("2024 Jan 05 09:07:03"), jan5) << "a day in two digits";
  EXPECT_EQ(parseStamp("2024 jan 5 09:07:03"), jan5) << "month names in any case";
  EXPECT_EQ(parseStamp("2024 Jan 5 9:07:03"), jan5) << "an hour in one digit";
  EXPECT_EQ(parseStamp("2024 Jan 5 09:07:04") - jan5, 1);
  EXPECT_EQ(parseStamp("2024 Mar 1 00:00:00") - parseStamp("2024 Feb 28 00:00:00"), 2 * 86400) << "2024 is a leap year";
  // kZeroTime is the only sign of failure. Impossible dates must be refused, not normalised as
  // mktime would do, turning 2023 Feb 29 into Mar 1.
  for (const char* bad : {"2024 Jan  5 09:07:03",  // padded day
                          "2024 Foo 5 09:07:03", "2024 Jan 32 09:07:03", "2023 Feb 29 09:07:03",
                          "2024 Jan 5 24:00:00", "2024 Jan 5 09:7:03", "2024 Jan 5 09:07:03x", "24 Jan 5 09:07:03",
                          "2024 Jan 5", ""}) {
    EXPECT_EQ(parseStamp(bad), kZeroTime) << bad;
  }
}

TEST(LoginWatch, LoginLines) {
  const std::tm april = at(2026, 4, 15);
  auto line = parseLoginLine(kLogin1, april);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->stamp, "2026 Jan 15 09:07:03");
  EXPECT_EQ(line->time, parseStamp("2026 Jan 15 09:07:03"));
  EXPECT_EQ(line->user, "admin");
  // The full stop that ends the log sentence stays part of the address, which is why the alarm
  // values below end in one too.
  EXPECT_EQ(line->from, "192.168.1.10.");

  EXPECT_FALSE(parseLoginLine("[Jan 15 08:59:41] LOGIN admin: Web Interface login failed. Rejected request for admin from 1.2.3.4.", april));
  EXPECT_FALSE(parseLoginLine("Web Interface login successful", april)) << "too few words";

  // Two outcomes must be kept apart: no value for a line that is no login, and a value with the
  // zero time for a login whose stamp cannot be read. Callers have to check both.
  auto padded = parseLoginLine("[Jan  5 10:21:00] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.", april);
  ASSERT_TRUE(padded) << "still a login line";
  EXPECT_EQ(padded->time, kZeroTime) << "the empty word shifts the stamp out of its layout";

  // Around the turn of the year.
  struct Case {
    const char* why;
    // Decides the year. With 2027, Dec 31 read on 2 January 2027 would lie 363 days ahead, so 2026
    // is taken; read at 10:00 on the day itself it is only some 14 hours ahead and keeps the
    // current year.
    std::tm now;
    const char* stamp;
    const char* want;
  } cases[] = {
      {"late December read in January", at(2027, 1, 2), "Dec 31 23:59:00", "2026 Dec 31 23:59:00"},
      {"a day ahead is still this year (clock skew)", at(2026, 12, 31, 10), "Dec 31 23:59:00", "2026 Dec 31 23:59:00"},
      {"New Year's day read on New Year's Eve", at(2026, 12, 31, 23), "Jan 1 00:00:10", "2026 Jan 1 00:00:10"},
      {"an ordinary day", at(2026, 6, 1), "May 31 08:00:00", "2026 May 31 08:00:00"},
  };
  for (const Case& c : cases) {
    auto got = parseLoginLine(login(c.stamp, "u"), c.now);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(got->stamp, c.want) << c.why;
    EXPECT_EQ(got->time, parseStamp(c.want)) << c.why;
  }
}

TEST(LoginWatch, LastLoginReadBackwards) {
  test::TempDir dir;
  const std::tm now = at(2026, 4, 15);
  const std::string big(100 * 1024, 'x');
  // The length limit is 65536 bytes without the line end. The login padded to exactly that is
  // found; one more byte makes 65537, the line is passed over and the older admin login wins. In
  // the block boundary case the login starts at offset 65527, so it straddles 65536.
  struct Case {
    const char* why;
    std::string content;
    const char* user;  // nullptr: none
  } cases[] = {
      {"the fixture", test::readFile(kFixtures + "/audit.log"), "operator"},
      {"no line end at the end", kLogin1 + "\n" + kLogin2, "operator"},
      {"later lines that are no logins", kLogin2 + "\n" + kLogin1 + "\nsomething else\n\n", "admin"},
      {"a 100 KiB line after the login", kLogin1 + "\n" + big + "\n", "admin"},
      {"a 100 KiB login-looking line is skipped", kLogin1 + "\n" + big + " " + kLogin2 + "\n", "admin"},
      {"a 100 KiB line before the login", big + "\n" + kLogin2 + "\n", "operator"},
      {"a line of 64 KiB exactly is read", kLogin1 + "\n" + kLogin2 + " " + std::string(64 * 1024 - kLogin2.size() - 1, 'p') + "\n", "operator"},
      {"one byte more is skipped", kLogin1 + "\n" + kLogin2 + " " + std::string(64 * 1024 - kLogin2.size(), 'p') + "\n", "admin"},
      {"lines across block boundaries", std::string(64 * 1024 - 10, 'y') + "\n" + kLogin1 + "\n" + std::string(70000, 'z') + "\n", "admin"},
      {"the first line of the file", kLogin1 + "\n" + std::string(200000, 'a') + "\n", "admin"},
      {"no login at all", "[Jan 15 09:12:55] LOGOUT admin: Web Interface logout successful.\n", nullptr},
      {"an empty file", "", nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("audit.log", c.content);
    auto got = findLastLogin(path, now);
    if (c.user == nullptr) {
      // No login may show as no value or as a value with the zero time; either is accepted here.
      EXPECT_FALSE(got && got->time != kZeroTime) << c.why;
    } else {
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(got->user, c.user) << c.why;
    }
  }
  EXPECT_FALSE(findLastLogin(dir.file("missing.log"), now));
  // On Linux a directory can be opened for reading and only the read fails, so a successful open
  // is not enough to go on.
  EXPECT_FALSE(findLastLogin(dir.path().string(), now)) << "a directory";
}

// One watch_ lives through a test and carries its mark from cycle to cycle. dir_ must be declared
// before watch_, whose initialiser uses it. SetUp writes the log only after watch_ has been built.
class LoginWatchCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.WebLogin = true;
    config_.Email = "ops@example.com";
    path_ = dir_.write("audit.log", test::readFile(kFixtures + "/audit.log"));
  }
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // next cycle. A missing log is created.
  void append(const std::string& line) { std::ofstream(path_, std::ios::app) << line << "\n"; }
  // Runs one whole cycle, so calling it twice in a row is not the same as calling it once: the
  // first call may move the mark.
  std::vector<std::string> values() {
    std::vector<std::string> out;
    for (const Alarm& a : watch_.checkLastLogin(config_, "id", now_)) out.push_back(a.Type + " " + a.Item + " " + a.Value);
    return out;
  }

  test::TempDir dir_;
  std::string path_;
  AlertConfig config_;
  std::tm now_ = at(2026, 4, 15);
  LoginWatch watch_{dir_.file("audit.log")};
};

TEST_F(LoginWatchCycles, OnlyLaterLoginsAreReported) {
  using V = std::vector<std::string>;
  EXPECT_EQ(values(), V{}) << "the first cycle only takes the newest login as seen";
  append(login("Jan 16 08:00:00", "carol"));
  EXPECT_EQ(values(), V{"login carol 2026 Jan 16 08:00:00,carol,10.0.0.1."});
  EXPECT_EQ(values(), V{}) << "reported once";

  append(login("Jan 16 09:00:00", "dave"));
  append(login("Jan 16 09:30:00", "erin"));
  // Only the newest login is compared with the mark, which then moves to 09:30; dave's login at
  // 09:00 is never reported.
  EXPECT_EQ(values(), V{"login erin 2026 Jan 16 09:30:00,erin,10.0.0.1."}) << "one alarm, for the later";

  append(login("Jan 16 09:30:00", "frank"));
  EXPECT_EQ(values(), V{}) << "the same time stamp is not later";
  append("[Jan  17 10:21:00] LOGIN admin: Web Interface login successful. Accepted request for admin from 192.168.1.10.");
  EXPECT_EQ(values(), V{}) << "a padded day reads as the zero time";

  append(std::string(100 * 1024, 'x'));
  append(login("Jan 18 07:00:00", "grace"));
  EXPECT_EQ(values(), V{"login grace 2026 Jan 18 07:00:00,grace,10.0.0.1."}) << "a 100 KiB line does not blind the watch";

  // Rotation empties the log: nothing, and the mark stays.
  dir_.write("audit.log", "");
  // The mark is still grace's 07:00 on Jan 18, so heidi's 06:00 stays silent and ivan's 08:00 is
  // reported.
  EXPECT_EQ(values(), V{});
  append(login("Jan 18 06:00:00", "heidi"));
  EXPECT_EQ(values(), V{}) << "older than the last seen";
  append(login("Jan 18 08:00:00", "ivan"));
  EXPECT_EQ(values(), V{"login ivan 2026 Jan 18 08:00:00,ivan,10.0.0.1."});
}

// Giving nina's line the year 2027 once January begins would make it look a year newer: a false
// alarm, and a mark that hides olga's real login.
TEST_F(LoginWatchCycles, TurnOfTheYearIsNotReportedAgain) {
  // Drops the fixture's logins, leaving nina's as the only one.
  std::filesystem::remove(path_);
  append(login("Dec 31 23:50:00", "nina"));
  now_ = at(2026, 12, 31, 23);
  EXPECT_TRUE(values().empty());
  now_ = at(2027, 1, 1, 0);
  EXPECT_TRUE(values().empty()) << "the same line read in the new year";
  append(login("Jan 1 00:05:00", "olga"));
  EXPECT_EQ(values(), std::vector<std::string>{"login olga 2027 Jan 1 00:05:00,olga,10.0.0.1."});
}

TEST_F(LoginWatchCycles, WatchOffDoesNotOpenTheLog) {
  // Appended before the inotify watch is added, so this open is not counted.
  append(login("Jan 20 10:00:00", "nobody"));
  // Non-blocking, so that a read with no event queued fails at once instead of hanging the test.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path_.c_str(), IN_OPEN), 0);
  // Each call also takes the queued events away, so the next one tells only of later opens.
  auto opened = [&] {
    alignas(struct inotify_event) char buffer[4096];
    return ::read(watch, buffer, sizeof buffer) > 0;
  };
  config_.WebLogin = false;
  EXPECT_TRUE(values().empty());
  EXPECT_FALSE(opened());
  config_.WebLogin = true;
  // The cycle with WebLogin off never read the log, so this is the first to see it and takes the
  // Jan 20 login as the starting mark without an alarm.
  EXPECT_TRUE(values().empty());
  EXPECT_TRUE(opened()) << "the probe itself works";
  ::close(watch);

  // A FIFO put in the log's place does not hold the watch.
  std::filesystem::remove(path_);
  // A plain open of a FIFO for reading waits for a writer, and none comes here; a blocking open
  // would show as a hang, not as a failed expectation.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_TRUE(values().empty());
}

}  // namespace
}  // namespace quorvel::alarms
