/*
 * Follows a mount table through its stages: parseMounts splits the text, partitionList picks the
 * mount points to report, DiskUsage and usedPercent give a percentage for a mount point, and
 * formatDiskReport writes the chart response. getDiskPartitions and getDiskUsage join these stages
 * behind a file path, and are tested on tables written to a temporary directory. A table that
 * cannot be read or parsed ends as an empty partition list, not as an error, so a report is still
 * produced.
 */
#include "agent/stats/disk_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorvel::stats {
namespace {

using test::TempDir;

// A line needs at least five parts, and Mount keeps the first four. The last line shows the count:
// a, an empty part, b, c and d make five, so it is accepted with an empty mount point.
TEST(ParseMounts, LinesOfFiveParts) {
  auto mounts = parseMounts(
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "tmpfs /mnt/my\\040disk tmpfs rw,size=1024k 0 0\n"
      "a  b c d");  // two blanks: an empty part; no line end after the last line
  ASSERT_TRUE(mounts) << mounts.error().text;
  ASSERT_EQ(mounts->size(), 3u);
  EXPECT_EQ((*mounts)[0], (Mount{"/dev/vda", "/", "ext4", "rw,relatime"}));
  EXPECT_EQ((*mounts)[1].Path, "/mnt/my\\040disk") << "octal escapes are kept as the table writes them";
  EXPECT_EQ((*mounts)[2], (Mount{"a", "", "b", "c"})) << "split at single blanks; the fifth part is dropped";

  // No text is a valid table without mounts, which differs from a failure, so the result is
  // checked before the list inside it.
  auto empty = parseMounts("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseMounts, MalformedOrOverlongLineFailsTheWholeTable) {
  const std::string good = "/dev/vda / ext4 rw 0 0\n";
  // For the length limit, "d / t " is 6 bytes and " 0" is 2, so kMaxMountLine - 8 letters in
  // between make a line of exactly kMaxMountLine bytes, its line end not counted. The good lines
  // around a bad one show that mounts already parsed are not returned in part.
  struct Case {
    const char* why;
    std::string table;
    bool ok;
  } cases[] = {
      {"four parts", good + "/dev/vdb /boot ext4 rw\n", false},
      {"an empty line in the middle", good + "\n" + good, false},
      {"a single word", "garbage\n", false},
      {"longest line accepted", "d / t " + std::string(kMaxMountLine - 8, 'o') + " 0\n", true},
      {"one byte longer", "d / t " + std::string(kMaxMountLine - 7, 'o') + " 0\n", false},
      {"overlong last line without line end", good + "d / t " + std::string(70000, 'o') + " 0", false},
  };
  for (const auto& c : cases) {
    auto mounts = parseMounts(c.table);
    EXPECT_EQ(mounts.has_value(), c.ok) << c.why;
  }
}

TEST(PartitionList, LeavesOutPseudoFileSystemsAndRepeats) {
  // A mount table as a PBX host shows it, with every kind of line that must not be listed.
  auto mounts = parseMounts(
      "/dev/vda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /sys/fs/cgroup tmpfs rw 0 0\n"
      "devtmpfs /dev devtmpfs rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "tmpfs /run/user/0 tmpfs rw 0 0\n"
      "/dev/vda2 /boot ext4 rw 0 0\n"
      "/dev/vdb1 /devdata ext4 rw 0 0\n"
      "/dev/vdb2 /running ext4 rw 0 0\n"
      "rpc_pipefs /var/lib/nfs/rpc_pipefs rpc_pipefs rw 0 0\n"
      "/dev/vdc1 /boot xfs rw 0 0\n"
      "/dev/vdd1 /var/spool/asterisk xfs rw 0 0\n"
      "server:/export /mnt/backup nfs4 rw 0 0\n");
  ASSERT_TRUE(mounts);
  // The directory filter goes by mount point, not by device: /dev/vda1 on / is listed, while
  // /dev/vdb1 on /devdata is not. The second /boot comes from another device with another file
  // system, so repeats are recognised by mount point alone.
  EXPECT_EQ(partitionList(*mounts), (std::vector<std::string>{"/", "/boot", "/var/spool/asterisk", "/mnt/backup"}))
      << "/dev, /proc, /sys, /run and plain prefixes of them (/devdata, /running) left out, rpc devices left out, "
         "/boot once, table order kept";

  auto pseudoOnly = parseMounts("proc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
  ASSERT_TRUE(pseudoOnly);
  EXPECT_TRUE(partitionList(*pseudoOnly).empty()) << "no partition at all";
}

TEST(GetDiskPartitions, TableThatCannotBeReadGivesNoPartitions) {
  TempDir dir;
  EXPECT_EQ(getDiskPartitions(dir.write("mounts", "/dev/vda / ext4 rw 0 0\n/dev/vdb /boot ext4 rw 0 0\n")),
            (std::vector<std::string>{"/", "/boot"}));
  EXPECT_TRUE(getDiskPartitions(dir.write("bad", "/dev/vda / ext4 rw 0 0\nbroken line\n")).empty())
      << "one malformed line empties the list";
  EXPECT_TRUE(getDiskPartitions(dir.file("missing")).empty());
}

TEST(UsedPercent, OfUsedPlusAvailableRoundedHalfAwayFromZero) {
  constexpr std::uint64_t kKiB = 1024;
  // DiskStatus is filled in the order All, Used, Free, Avail, and the percentage is Used / (Used +
  // Avail) on whole KiB. With 450 KiB used and 450 available the result is 50, though 450 of the
  // 1000 in All would be 45. Cutting to KiB comes first: 1023 bytes used count as 0, where 1023 of
  // 3071 bytes would have given 33. An empty base gives 0 rather than a division by zero.
  struct Case {
    const char* why;
    DiskStatus status;
    std::int64_t want;
  } cases[] = {
      {"42.5 % rounds up", {1000 * kKiB, 425 * kKiB, 575 * kKiB, 575 * kKiB}, 43},
      {"42.49 % rounds down", {10000 * kKiB, 4249 * kKiB, 5751 * kKiB, 5751 * kKiB}, 42},
      {"0.5 % rounds up", {200 * kKiB, 1 * kKiB, 199 * kKiB, 199 * kKiB}, 1},
      {"reserved blocks are not available: full", {1000 * kKiB, 950 * kKiB, 50 * kKiB, 0}, 100},
      {"reserved blocks shrink the base", {1000 * kKiB, 450 * kKiB, 550 * kKiB, 450 * kKiB}, 50},
      {"nothing used, nothing available", {}, 0},
      {"less than a KiB of each counts as nothing", {2046, 1023, 1023, 1023}, 0},
      {"whole KiB only: 1023 bytes of use are dropped", {3 * kKiB, 1023, 2 * kKiB, 2 * kKiB}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usedPercent(c.status), c.want) << c.why;
}

TEST(DiskUsage, FiguresOfARealFileSystemOrZero) {
  // The sizes of / differ from machine to machine, so relations between the fields of one result
  // are checked instead of numbers.
  DiskStatus root = DiskUsage("/");
  EXPECT_GT(root.All, 0u);
  EXPECT_EQ(root.Used + root.Free, root.All) << "used is total minus free";
  EXPECT_LE(root.Avail, root.Free) << "available never exceeds free";
  EXPECT_EQ(DiskUsage("/no/such/path"), DiskStatus{}) << "a path the kernel cannot report on";
}

TEST(FormatDiskReport, ExactTextWithPartitions) {
  std::tm now{};
  now.tm_year = 2026 - 1900;
  now.tm_mon = 0;  // January is written as 0
  now.tm_mday = 5;
  now.tm_hour = 3;
  now.tm_min = 4;
  now.tm_sec = 9;
  // The cells of a row match the columns by position: time, two null annotation cells, then a
  // number per partition in the order given, so / takes 43 and /boot takes 0.
  EXPECT_EQ(formatDiskReport("7", now, {{"/", 43}, {"/boot", 0}}),
            "google.visualization.Query.setResponse({version:'0.6',reqId:'7',status:'ok',table:{\n"
            "\"cols\":\n"
            "[\n"
            "{\"id\":\"\",\"label\":\"time\",\"pattern\":\"\",\"type\":\"datetime\"},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotation\"}},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotationText\"}},\n"
            " {\"id\":\"\",\"label\":\"/\",\"pattern\":\"\",\"type\":\"number\"},\n"
            " {\"id\":\"\",\"label\":\"/boot\",\"pattern\":\"\",\"type\":\"number\"}], \n"
            " \"rows\":\n"
            "[\n"
            "{\"c\":[{\"v\":\"Date(2026,0,5,3,4,9)\"},{\"v\":null},{\"v\":null},{\"v\":43},{\"v\":0}]}\n"
            "]\n"
            "}});");
}

TEST(FormatDiskReport, NoPartitionsAndOddRequestIds) {
  std::tm now{};
  now.tm_year = 2025 - 1900;
  now.tm_mon = 11;
  now.tm_mday = 31;
  now.tm_hour = 23;
  now.tm_min = 59;
  now.tm_sec = 58;
  EXPECT_EQ(formatDiskReport("req-1", now, {}),
            "google.visualization.Query.setResponse({version:'0.6',reqId:'req-1',status:'ok',table:{\n"
            "\"cols\":\n"
            "[\n"
            "{\"id\":\"\",\"label\":\"time\",\"pattern\":\"\",\"type\":\"datetime\"},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotation\"}},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotationText\"}},\n"
            "], \n"
            " \"rows\":\n"
            "[\n"
            "{\"c\":[{\"v\":\"Date(2025,11,31,23,59,58)\"},{\"v\":null},{\"v\":null},]}\n"
            "]\n"
            "}});")
      << "the annotation column keeps its comma and the row ends with one";

  std::string odd = formatDiskReport("a'b\\c", now, {{"/mnt/say\"hi\"", 5}, {"/mnt/my\\040disk", 6}});
  EXPECT_NE(odd.find("reqId:'a'b\\c',"), std::string::npos) << "the request id is echoed unchanged";
  EXPECT_NE(odd.find("\"label\":\"/mnt/say\\\"hi\\\"\""), std::string::npos)
      << "a double quote in a mount point cannot end its label";
  EXPECT_NE(odd.find("\"label\":\"/mnt/my\\040disk\""), std::string::npos) << "kernel escapes are passed through";
}

TEST(GetDiskUsage, ReportOfTheMountTable) {
  TempDir dir;
  std::tm now{};
  now.tm_year = 126;
  now.tm_mday = 1;
  // Mount points the kernel cannot report on count as 0 %; /proc is left out.
  std::string table = dir.write("mounts",
                                "none /no/such/mount ext4 rw 0 0\n"
                                "proc /proc proc rw 0 0\n"
                                "none /no/other/mount xfs rw 0 0\n");
  // The expected text is built with formatDiskReport, whose exact output is tested above, so this
  // checks how the stages are joined. DiskUsage gives zeros for both paths, and usedPercent turns
  // those into 0.
  EXPECT_EQ(getDiskUsage("9", now, table),
            formatDiskReport("9", now, {{"/no/such/mount", 0}, {"/no/other/mount", 0}}));
  EXPECT_EQ(getDiskUsage("9", now, dir.write("bad", "broken\n")), formatDiskReport("9", now, {}))
      << "a table that cannot be read gives a report without partitions";
}

}  // namespace
}  // namespace quorvel::stats
