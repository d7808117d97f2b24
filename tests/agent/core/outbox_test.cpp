/*
 * Checks a queue of events that is mirrored in a file, where events and removals are records read
 * back in order. The helpers build such files byte by byte without the code under test, so
 * scanOutbox and encodeOutbox are measured against a second account of the format. The fixture
 * tests open an Outbox on a temporary path, change it and open it again, often while the first
 * object still exists, to see what a restart would find. Damage, links, full limits, a missing
 * directory and parallel use are covered as well.
 */
#include "agent/core/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::core {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::readFile;
using test::TempDir;

constexpr std::int64_t kStart = FakeClock::kStartUnixSeconds.count();

// The file format as outbox.h documents it, written out here on its own: a record is
// length | CRC-32C of the payload | CRC-32C of those 8 bytes | payload.
std::uint32_t crc32c(std::string_view data) {
  // Bitwise CRC, lowest bit first: a step shifts right and, if the bit that fell out was 1, mixes
  // in the reflected polynomial. The start value is all ones, so eight zero bytes do not give a
  // zero checksum; the case of a zero-filled tail below depends on that.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the host's byte order: 300 in 4 bytes becomes 2C 01 00 00.
void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string record(std::string_view payload) {
  std::string header;
  putLe(header, payload.size(), 4);
  putLe(header, crc32c(payload), 4);
  // The checksum is taken over the 8 bytes present so far, before its own 4 are appended. It lets
  // a reader tell a broken length from a broken payload before relying on the length.
  putLe(header, crc32c(header), 4);
  return header + std::string(payload);
}

// Sizes to reckon offsets with: 12 header bytes, 1 for the kind, 8 for the id and 8 for the time,
// so 29 plus the body. An event with the body "first" takes 34 bytes; behind the 8-byte mark the
// next record starts at byte 42, the offset in the damage texts below.
std::string eventRecord(std::uint64_t id, std::int64_t raisedAt, std::string_view body) {
  std::string payload(1, '\x01');
  putLe(payload, id, 8);
  putLe(payload, static_cast<std::uint64_t>(raisedAt), 8);
  return record(payload + std::string(body));
}

std::string removalRecord(std::uint64_t id) {
  std::string payload(1, '\x02');
  putLe(payload, id, 8);
  return record(payload);
}

const std::string kMark = "QVOUTBX1";

std::vector<std::string> bodiesOf(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> bodies;
  for (const auto& e : entries) bodies.push_back(e.body);
  return bodies;
}

TEST(OutboxFormat, TheChecksumIsCrc32c) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u) << "the check value of CRC-32C";
  // Ids 1 and 7 leave a gap, as removals do, and an empty body is an event like another.
  const std::vector<OutboxEntry> entries = {{1, kStart, R"({"a":1})"}, {7, kStart + 5, ""}};
  EXPECT_EQ(encodeOutbox(entries), kMark + eventRecord(1, kStart, R"({"a":1})") + eventRecord(7, kStart + 5, ""))
      << "the writer and this test agree on every byte";
}

TEST(OutboxFormat, WhatAFileHolds) {
  const std::string a = eventRecord(1, kStart, "first");
  const std::string b = eventRecord(2, kStart + 1, "second");
  const std::string third = eventRecord(3, kStart + 2, "third");
  const std::string whole = kMark + a + b + third;
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x20;
    return bytes;
  };
  // Two troubles are kept apart: cutShort means the bytes end inside the mark or a record, as a
  // stopped append leaves them; damage means bytes that are present but wrong. In both cases the
  // entries read before that point are returned.
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::string> bodies;
    bool cutShort;
    std::string damage;  // the start of it; empty: none
  } cases[] = {
      {"an empty file", "", {}, false, ""},
      {"the mark alone: nothing waits", kMark, {}, false, ""},
      {"three events, in the order raised", whole, {"first", "second", "third"}, false, ""},
      {"a removal takes its event out", kMark + a + b + removalRecord(1) + third, {"second", "third"}, false, ""},
      {"a removal of an id that does not wait is harmless", kMark + a + removalRecord(9), {"first"}, false, ""},
      // kill -9 in the middle of an append: the record never finished, the others are kept
      {"cut inside the last header", kMark + a + b + third.substr(0, 7), {"first", "second"}, true, ""},
      {"cut inside the last payload", kMark + a + b + third.substr(0, third.size() - 2), {"first", "second"}, true,
       ""},
      {"cut after the mark's first bytes", kMark.substr(0, 3), {}, true, ""},
      // damage: what is read before it is kept, nothing after it
      {"a flipped payload byte", flipped(whole, kMark.size() + a.size() + 20), {"first"}, false,
       "record check failed at byte 42"},
      {"a flipped length", flipped(whole, kMark.size() + a.size()), {"first"}, false,
       "record header check failed at byte 42"},
      {"a flipped header check", flipped(whole, kMark.size() + 9), {}, false, "record header check failed at byte 8"},
      {"another file", "{\"blocks\":[]}\n", {}, false, "no outbox mark at byte 0"},
      {"a short file that is not a mark", "QX", {}, false, "no outbox mark at byte 0"},
      {"a record of an unknown kind", kMark + a + record("\x07zzz"), {"first"}, false, "unknown record of kind 7"},
      {"a removal of the wrong size", kMark + a + record(std::string("\x02\x01", 2)), {"first"}, false,
       "unknown record of kind 2"},
      {"an empty payload", kMark + a + record(""), {"first"}, false, "record length 0 out of range"},
      {"an id not above the one before", kMark + b + a, {"second"}, false, "event id 1 not above 2"},
      {"zeros where a record should be", kMark + a + std::string(40, '\0'), {"first"}, false,
       "record header check failed"},
  };
  for (const auto& c : cases) {
    // In the flipped payload case offset 20 lies past the 12 header bytes; offset 9 lies within
    // the header's own checksum. Forty zeros fail that checksum, while the empty payload has valid
    // checksums and is refused for its length.
    OutboxScan scan = scanOutbox(c.bytes);
    EXPECT_EQ(bodiesOf(scan.entries), c.bodies) << c.why;
    EXPECT_EQ(scan.cutShort, c.cutShort) << c.why;
    // This compares the start of the text, and an empty expectation would match any text that way,
    // so the next line also demands that both are empty or neither is.
    EXPECT_EQ(scan.damage.substr(0, c.damage.size()), c.damage) << c.why << ": " << scan.damage;
    EXPECT_EQ(scan.damage.empty(), c.damage.empty()) << c.why << ": " << scan.damage;
  }
  OutboxScan scan = scanOutbox(kMark + a + b);
  ASSERT_EQ(scan.entries.size(), 2u);
  EXPECT_EQ(scan.entries[1], (OutboxEntry{2, kStart + 1, "second"}));
  EXPECT_EQ(scan.lastId, 2u);
}

// Fixture with one outbox path and a clock that moves when told to. open() builds a new Outbox
// from the file, so a second call stands for a restart. asideName() holds the starting second, so
// it fits as long as the clock is not advanced before the bad file is opened.
class OutboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Outbox> open(OutboxLimits limits = {}) { return Outbox::open(path_, clock_, limits); }
  std::string asideName() const { return path_ + ".broken-" + std::to_string(kStart); }

  TempDir dir_;
  FakeClock clock_;
  const std::string path_ = dir_.file("state/outbox");
};

TEST_F(OutboxTest, EventsWaitOnDiskInTheirOrderUntilConfirmed) {
  {
    auto outbox = open();
    EXPECT_EQ(readFile(path_), kMark) << "created at once, empty";
    outbox->append("one");
    clock_.advance(std::chrono::seconds(3));
    outbox->append("two");
    outbox->append("three");
    EXPECT_EQ(outbox->size(), 3u);
    ASSERT_TRUE(outbox->nextAfter(0));
    EXPECT_EQ(outbox->nextAfter(0)->body, "one");
    EXPECT_EQ(outbox->nextAfter(outbox->nextAfter(0)->id)->body, "two");
    outbox->confirm({outbox->list()[1].id});
  }
  // What a kill -9 leaves: nothing is lost that append() returned for.
  auto reopened = open();
  // Id 2 was confirmed. The others keep their ids and the times they were raised at, the start and
  // 3 s later.
  EXPECT_EQ(reopened->list(), (std::vector<OutboxEntry>{{1, kStart, "one"}, {3, kStart + 3, "three"}}));
  reopened->append("four");
  EXPECT_EQ(reopened->list().back(), (OutboxEntry{4, kStart + 3, "four"})) << "ids go on from the file";
  reopened->confirm({1, 3, 4});
  EXPECT_EQ(reopened->size(), 0u);
  EXPECT_EQ(readFile(path_), kMark) << "the last removal cuts the file back to its mark";
  EXPECT_FALSE(reopened->nextAfter(0));

  struct stat file {}, dir {};
  ASSERT_EQ(::lstat(path_.c_str(), &file), 0);
  ASSERT_EQ(::stat(dir_.file("state").c_str(), &dir), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(OutboxTest, AFullOutboxDropsTheOldestWithOneLine) {
  struct Case {
    const char* why;
    std::vector<std::string> before;
    std::string raised;
    std::vector<std::string> after;
    std::string line;  // empty: none
  } cases[] = {
      {"room left", {"aa"}, "bb", {"aa", "bb"}, ""},
      {"the count is full: one goes", {"aaaa", "bbbb", "cccc"}, "dddd", {"bbbb", "cccc", "dddd"},
       " [!] Outbox full: dropped the oldest event (it keeps at most 3 events and 12 bytes)\n"},
      {"the bytes are full: two go", {"aaa", "bbbb"}, "ccccccccc", {"ccccccccc"},
       " [!] Outbox full: dropped the oldest 2 events (it keeps at most 3 events and 12 bytes)\n"},
      {"exactly full is not over", {"aaaa", "bbbb"}, "cccc", {"aaaa", "bbbb", "cccc"}, ""},
      {"an event larger than the whole bound goes itself, with all the others", {"aaaa", "bbbb"},
       std::string(13, 'x'),
       {},
       " [!] Outbox full: dropped the oldest 3 events (it keeps at most 3 events and 12 bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(path_);
    // The 12 bytes are counted over the bodies alone. With aaa, bbbb and nine c there are 16;
    // dropping aaa leaves 13, still over, so bbbb goes too and 9 remain. Three bodies of 4 make
    // exactly 12 and stay.
    auto outbox = open({3, 12});
    for (const auto& body : c.before) outbox->append(body);
    // The capture starts after the filling appends, so it holds what the last append logged.
    LogCapture log;
    outbox->append(c.raised);
    EXPECT_EQ(bodiesOf(outbox->list()), c.after);
    const std::string logged = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The first 20 characters are the date and are cut off; substr would throw on a shorter
      // text, hence the ASSERT.
      ASSERT_GE(logged.size(), 20u) << logged;
      EXPECT_EQ(logged.substr(20), c.line) << "one dated line";
    }
    EXPECT_EQ(bodiesOf(open({3, 12})->list()), c.after) << "the file says the same";
  }
}

TEST_F(OutboxTest, ADamagedFileGoesAsideAndWhatWasReadBeforeTheDamageWaitsOn) {
  const std::string bytes = kMark + eventRecord(1, kStart, "kept") + eventRecord(2, kStart, "damaged") +
                            eventRecord(3, kStart, "after the damage");
  std::string damaged = bytes;
  // Byte 25 of the second record is payload, so the header check passes and the payload check
  // fails. The record begins at 8 + 29 + 4 = 41, the byte named in the log.
  damaged[kMark.size() + eventRecord(1, kStart, "kept").size() + 25] ^= 1;
  dir_.write("state/outbox", damaged, 0600);

  LogCapture log;
  auto outbox = open();
  EXPECT_EQ(bodiesOf(outbox->list()), std::vector<std::string>{"kept"}) << "nothing after the damage is invented";
  EXPECT_EQ(readFile(asideName()), damaged) << "kept as it was for the administrator";
  EXPECT_EQ(readFile(path_), kMark + eventRecord(1, kStart, "kept")) << "a fresh file with what was kept";
  EXPECT_NE(log.text().find(" [!] Outbox " + path_ + " is damaged (record check failed at byte 41): kept as " +
                            asideName() + "; kept the 1 event read before the damage\n"),
            std::string::npos)
      << log.text();
  outbox->append("new");
  EXPECT_EQ(bodiesOf(open()->list()), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(OutboxTest, ARecordCutShortIsDroppedWithoutCallingTheFileDamaged) {
  const std::string whole = kMark + eventRecord(1, kStart, "one") + eventRecord(2, kStart, "two");
  // Four bytes off the end take the body "two" and one byte of the time. The header is whole and
  // promises 20 payload bytes where 16 are left, which counts as cut short, not as damage.
  dir_.write("state/outbox", whole.substr(0, whole.size() - 4), 0600);
  LogCapture log;
  auto outbox = open();
  EXPECT_EQ(bodiesOf(outbox->list()), std::vector<std::string>{"one"});
  EXPECT_FALSE(std::filesystem::exists(asideName()));
  EXPECT_NE(log.text().find(" [*] Outbox: the last record of " + path_ + " was cut short"), std::string::npos)
      << log.text();
  // The torn tail is gone before anything is appended after it.
  outbox->append("three");
  EXPECT_EQ(readFile(path_), kMark + eventRecord(1, kStart, "one") + eventRecord(2, kStart, "three"))
      << "the id of an append that never finished is free again";
}

TEST_F(OutboxTest, NothingPlantedInItsPlaceIsFollowedOrKept) {
  const std::string target = dir_.write("target", "not the outbox\n", 0644);
  std::filesystem::create_directories(dir_.file("state"));
  struct Case {
    const char* why;
    std::function<void()> plant;
  } cases[] = {
      {"a link to another file", [&] { std::filesystem::create_symlink(target, path_); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(dir_.file("nowhere"), path_); }},
      {"a directory", [&] { std::filesystem::create_directory(path_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both names are cleared between cases: the clock stands still, so each case sets its file
    // aside under the same name. remove_all deletes a link itself, not its target.
    std::filesystem::remove_all(path_);
    std::filesystem::remove_all(asideName());
    c.plant();
    const auto planted = std::filesystem::symlink_status(path_).type();
    LogCapture log;
    auto outbox = open();
    outbox->append("event");
    EXPECT_EQ(readFile(target), "not the outbox\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
    EXPECT_EQ(std::filesystem::symlink_status(asideName()).type(), planted) << "renamed aside as it was";
    EXPECT_EQ(std::filesystem::symlink_status(path_).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(bodiesOf(open()->list()), std::vector<std::string>{"event"});
    EXPECT_NE(log.text().find(" [!] Outbox " + path_), std::string::npos) << log.text();
  }
}

TEST_F(OutboxTest, RemovalsNeverLetTheFileGrowBeyondTwiceWhatWaits) {
  // One event stays (say the broker refused it) while 3 MiB go through.
  auto outbox = open();
  outbox->append("stays");
  const std::string body(64 * 1024, 'b');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 48; ++i) {
    outbox->append(body);
    // The entry that stays keeps the outbox from running empty, so the cut back to the mark does
    // not happen here and the file must be rewritten to shrink.
    outbox->confirm({outbox->list().back().id});
    largest = std::max(largest, std::filesystem::file_size(path_));
  }
  // 48 rounds append 3 MiB of bodies. The bound allows 1 MiB of removed records plus two more
  // bodies, with 100 bytes each to cover their headers.
  EXPECT_LT(largest, std::uintmax_t{(1 << 20) + 2 * (64 * 1024 + 100)}) << "rewritten once removals pass 1 MiB";
  EXPECT_EQ(bodiesOf(open()->list()), std::vector<std::string>{"stays"});
}

TEST_F(OutboxTest, StartUpRemovalsAreWrittenAtOnce) {
  auto outbox = open();
  for (const char* body : {"keep 1", "drop 2", "keep 3", "drop 4"}) outbox->append(body);
  auto removed = outbox->removeIf([](const OutboxEntry& e) { return e.body.starts_with("drop"); });
  EXPECT_EQ(bodiesOf(removed), (std::vector<std::string>{"drop 2", "drop 4"}));
  EXPECT_EQ(bodiesOf(open()->list()), (std::vector<std::string>{"keep 1", "keep 3"}));
}

TEST_F(OutboxTest, WithoutADiskEventsWaitInMemory) {
  dir_.write("state", "a file where the directory should be");
  LogCapture log;
  auto outbox = open();
  outbox->append("one");
  outbox->append("two");
  EXPECT_EQ(bodiesOf(outbox->list()), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(log.text().find(" [!] Outbox: "), std::string::npos) << log.text();
  outbox->confirm({1});
  EXPECT_EQ(bodiesOf(outbox->list()), std::vector<std::string>{"two"});
}

TEST_F(OutboxTest, ToolsReadTheFileWithoutChangingIt) {
  auto missing = readOutbox(path_);
  // A file that does not exist reads as an empty outbox, not as an error.
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_TRUE(missing->entries.empty());

  auto outbox = open();
  outbox->append("waiting");
  auto read = readOutbox(path_);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->entries, outbox->list());

  std::filesystem::remove(path_);
  // The target is a valid empty outbox, so the refusal can come from the link alone.
  std::filesystem::create_symlink(dir_.write("target", kMark), path_);
  EXPECT_FALSE(readOutbox(path_)) << "a link is not read";
}

// Raisers on several tasks and the publisher confirming on its own: every event is either
// confirmed or still waiting, once, in id order, in memory and on disk alike.
TEST_F(OutboxTest, RaisersAndThePublisherRunSideBySide) {
  auto outbox = open();
  constexpr int kRaisers = 4;
  constexpr int kEach = 100;
  std::atomic<int> raising{kRaisers};
  std::vector<std::uint64_t> confirmed;
  // Walks the events by id. Ids divisible by 3 are left waiting; last still moves past them, or
  // the loop would meet the same one forever.
  std::thread publisher([&] {
    std::uint64_t last = 0;
    for (;;) {
      auto next = outbox->nextAfter(last);
      if (!next) {
        // The counter is read first, then the outbox is asked again. An append may land between
        // the empty nextAfter above and the load; once the counter is 0 no more can follow, so the
        // second look is final.
        if (raising.load() == 0 && !outbox->nextAfter(last)) return;
        std::this_thread::yield();
        continue;
      }
      last = next->id;
      if (last % 3 != 0) {
        outbox->confirm({last});
        confirmed.push_back(last);
      }
    }
  });
  std::vector<std::thread> raisers;
  for (int r = 0; r < kRaisers; ++r) {
    raisers.emplace_back([&, r] {
      for (int i = 0; i < kEach; ++i) outbox->append("r" + std::to_string(r) + "-" + std::to_string(i));
      // Lowered after this task's last append, which the publisher's exit test relies on.
      raising.fetch_sub(1);
    });
  }
  for (auto& t : raisers) t.join();
  publisher.join();

  const auto waiting = outbox->list();
  // With ids 1 to 400, 133 are divisible by 3 and wait, and 267 are confirmed.
  EXPECT_EQ(waiting.size() + confirmed.size(), std::size_t{kRaisers * kEach});
  for (const auto& e : waiting) EXPECT_EQ(e.id % 3, 0u) << e.id;
  EXPECT_EQ(open()->list(), waiting);
}

}  // namespace
}  // namespace quorvel::core
