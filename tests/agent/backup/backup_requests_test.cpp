/*
 * Table-driven checks of the functions that turn clock times and request words into backup
 * decisions, with no runner, process or network involved. The fixture pins the time zone, and
 * sundayAt builds the instants for the schedule table. Most tests walk an array of cases whose
 * first field is the text printed on failure. The parsing tests compare whole results, so a
 * refused request must also come back with the expected empty fields or no value.
 */
#include "agent/backup/backup_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/base64.h"
#include "tests/support/scoped_tz.h"

namespace quorvel::backup {
namespace {

using namespace std::chrono_literals;

// Local time is UTC for the tests of this file.
class BackupRequests : public ::testing::Test {
 private:
  test::ScopedTz utc_{"UTC"};
};

// 2026-04-19 is a Sunday.
Clock::WallTime sundayAt(int hour, int minute, double second) {
  // 1776556800 is 20562 whole days after the epoch, so it is midnight only in UTC; the schedule
  // rows rely on the fixture's zone to read it as Sunday 00:00.
  const auto midnight = Clock::WallTime(std::chrono::seconds(1776556800));
  // Seconds may carry a fraction: 59.5 becomes 59 s and 500 ms once cast to the clock's own tick.
  return midnight + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::duration<double>(second));
}

TEST_F(BackupRequests, ArchiveNameIsTheLocalTimeStampWithoutSeparators) {
  // Value-initialised, so the weekday and day of the year stay 0 and the name has to come from the
  // six fields set below.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;  // March
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  EXPECT_EQ(archiveName(local), "20260307090503.tar");
  // Minute and second stay at 5 and 3, so the second name mixes padded and two-digit fields; month
  // 11 must print as 12.
  local.tm_hour = 23;
  local.tm_mon = 11;
  local.tm_mday = 31;
  EXPECT_EQ(archiveName(local), "20261231230503.tar");
}

TEST_F(BackupRequests, ScheduledMinuteFiresWhenItBeganSinceThePreviousCheck) {
  // Days count from 1 for Sunday to 7 for Saturday, and the minute counts from midnight: 60 is
  // 01:00, 1439 is 23:59.
  const Schedule sunday1am{true, 1, 60};
  struct Case {
    const char* why;
    Schedule schedule;
    // The window excludes the previous check and includes the current one: a slot at 01:00:00
    // fires for now = 01:00:00, but not for previous = 01:00:00. Consecutive checks therefore
    // neither miss a slot nor take it twice.
    Clock::WallTime previous;
    Clock::WallTime now;
    // Rows with an invalid day or minute look back eight days or more, a span that holds each
    // weekday, so a bad value quietly mapped to some real day or minute would fire and be noticed.
    bool fires;
  } cases[] = {
      {"check inside the minute", sunday1am, sundayAt(0, 59, 30), sundayAt(1, 0, 30), true},
      {"check at the minute's first instant", sunday1am, sundayAt(0, 59, 0), sundayAt(1, 0, 0), true},
      {"the check after it", sunday1am, sundayAt(1, 0, 30), sundayAt(1, 1, 30), false},
      {"previous check at the minute's start", sunday1am, sundayAt(1, 0, 0), sundayAt(1, 1, 0), false},
      {"drifted past the whole minute", sunday1am, sundayAt(0, 59, 59.5), sundayAt(1, 1, 0.2), true},
      {"long gap since the previous check", sunday1am, sundayAt(0, 0, 0) - 24h * 3, sundayAt(2, 0, 0), true},
      {"a minute early", sunday1am, sundayAt(0, 58, 30), sundayAt(0, 59, 30), false},
      {"disabled", Schedule{false, 1, 60}, sundayAt(0, 59, 30), sundayAt(1, 0, 30), false},
      {"another day", Schedule{true, 2, 60}, sundayAt(0, 59, 30), sundayAt(1, 0, 30), false},
      {"Saturday is 7", Schedule{true, 7, 60}, sundayAt(0, 59, 30) - 24h, sundayAt(1, 0, 30) - 24h, true},
      {"day 0 never", Schedule{true, 0, 60}, sundayAt(0, 59, 30) - 24h * 8, sundayAt(1, 0, 30), false},
      {"day 8 never", Schedule{true, 8, 60}, sundayAt(0, 59, 30) - 24h * 8, sundayAt(1, 0, 30), false},
      {"minute 1440 never", Schedule{true, 1, 1440}, sundayAt(0, 0, 0) - 24h * 8, sundayAt(23, 59, 0), false},
      {"minute -1 never", Schedule{true, 1, -1}, sundayAt(0, 0, 0) - 24h * 8, sundayAt(23, 59, 0), false},
      {"last minute of the day", Schedule{true, 1, 1439}, sundayAt(23, 58, 30), sundayAt(23, 59, 30), true},
  };
  for (const auto& c : cases) {
    auto slot = scheduledMinuteBegan(c.schedule, c.previous, c.now);
    EXPECT_EQ(slot.has_value(), c.fires) << c.why;
  }
  // Comparing the optional with a plain time fails on an empty result instead of dereferencing it.
  // The checks are 60.7 s apart and neither falls within 01:00, yet the slot is 01:00:00 exactly.
  EXPECT_EQ(scheduledMinuteBegan(sunday1am, sundayAt(0, 59, 59.5), sundayAt(1, 1, 0.2)), sundayAt(1, 0, 0))
      << "the slot is the start of the scheduled minute";
}

TEST_F(BackupRequests, FileReferenceNamesOnePlainFile) {
  struct Case {
    const char* why;
    // The name runs from the first slash to the next one or the end. The NUL row passes its
    // length, 6, because a string built from the bare literal would stop at "id/a", which is an
    // acceptable name.
    std::string ref;
    std::optional<std::string> name;
  } cases[] = {
      {"server id and name", "0123456789/20260307090503.tar.aes256", "20260307090503.tar.aes256"},
      {"up to the next slash", "id/a.aes256/b", "a.aes256"},
      {"empty server id", "/a", "a"},
      {"no slash", "20260307090503.tar.aes256", std::nullopt},
      {"empty name", "id/", std::nullopt},
      {"empty name before a slash", "id//etc", std::nullopt},
      {"dot dot", "id/..", std::nullopt},
      {"dot dot before a slash", "id/../db", std::nullopt},
      {"dot", "id/.", std::nullopt},
      {"a NUL byte", std::string("id/a\0b", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(referencedFileName(c.ref), c.name) << c.why;
}

TEST_F(BackupRequests, BackupLinkFields) {
  using V = BackupLink::Verdict;
  const std::string url = "https://store.example/put?sig=a+b";
  struct Case {
    const char* why;
    // Word 0 is the command, word 1 the Base64 address, word 2 the file reference. The unpadded
    // address has 11 characters, not a multiple of 4, and is refused whole.
    std::vector<std::string> fields;
    V verdict;
    std::string url;
    // The reference comes back unsplit, server id included; cutting out the file name is left to
    // referencedFileName.
    std::string ref;
  } cases[] = {
      {"one word", {"backuplink"}, V::kIgnore, "", ""},
      {"address not Base64", {"backuplink", "not*base64", "id/x"}, V::kInvalidLink, "", ""},
      {"address without padding", {"backuplink", "aHR0cDovL2g", "id/x"}, V::kInvalidLink, "", ""},
      {"no file reference", {"backuplink", base64Encode(url)}, V::kNoFile, url, ""},
      {"everything", {"backuplink", base64Encode(url), "id/x.aes256"}, V::kUpload, url, "id/x.aes256"},
  };
  for (const auto& c : cases) {
    BackupLink got = parseBackupLink(c.fields);
    EXPECT_EQ(got.verdict, c.verdict) << c.why;
    EXPECT_EQ(got.url, c.url) << c.why;
    EXPECT_EQ(got.fileRef, c.ref) << c.why;
  }
}

TEST_F(BackupRequests, DownloadFieldsKeepTheFileInTheBackupDirectory) {
  const std::string url = "http://127.0.0.1:8080/backup.tgz";
  struct Case {
    const char* why;
    std::vector<std::string> fields;
    // No value means the request is refused. An address that decodes to nothing is still a value,
    // the empty string, unlike in parseBackupLink, where bad Base64 gives an invalid verdict. In
    // the fault row, 12 address bytes make 16 characters without padding, so the "*" comes right
    // after the complete address.
    std::optional<std::string> url;
  } cases[] = {
      {"one word", {"downloadbackup"}, std::nullopt},
      {"two words", {"downloadbackup", base64Encode(url)}, std::nullopt},
      {"parent directory", {"downloadbackup", base64Encode(url), "../db"}, std::nullopt},
      {"absolute path", {"downloadbackup", base64Encode(url), "/etc/passwd"}, std::nullopt},
      {"dot", {"downloadbackup", base64Encode(url), "."}, std::nullopt},
      {"dot dot", {"downloadbackup", base64Encode(url), ".."}, std::nullopt},
      {"plain name", {"downloadbackup", base64Encode(url), "restore.tgz"}, url},
      {"a fault ends the address", {"downloadbackup", base64Encode("http://h/abc") + "*", "r"}, "http://h/abc"},
      {"nothing valid", {"downloadbackup", "****", "r"}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseDownloadBackup(c.fields);
    // Has to stop the test on a mismatch: the comparison below dereferences c.url, which is empty
    // in the rows that expect a refusal.
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.why;
    if (got) {
      EXPECT_EQ(got->url, *c.url) << c.why;
    }
  }
}

}  // namespace
}  // namespace quorvel::backup
