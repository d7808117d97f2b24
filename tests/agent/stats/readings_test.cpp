/*
 * Tests the functions that turn kernel and Asterisk text into the figures stored for the charts.
 * They work on strings alone, so the cases pass literals or the contents of fixture files. CPU and
 * memory take two steps, parsing (parseCpuLine, parseMemInfo) and then formatting (cpuBusyText,
 * memText), while loadText and asteriskText do both at once.
 */
#include "agent/stats/readings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::stats {
namespace {

using test::readFile;

const std::string kProc = QUORVEL_TEST_FIXTURES "/proc/";

TEST(ParseCpuLine, IdleIsTheFourthNumberAndTotalTheSumOfAll) {
  // The first five characters go before the split: "cpu 12 3 4 5 6" becomes "2 3 4 5 6", with idle
  // 5 and total 20. An unreadable or negative number adds 0 but keeps its place, so idle is still
  // the fourth.
  struct Case {
    const char* why;
    std::string line;
    CpuTimes want;
  } cases[] = {
      {"ten columns of a current kernel", "cpu  4705 356 584 3699 23 23 0 0 0 0", {3699, 9390}},
      {"four columns of an old kernel", "cpu  10 20 30 40", {40, 100}},
      {"runs of blanks and a tab", "cpu  1   2\t3  4 5", {4, 15}},
      {"a number that does not read counts as 0", "cpu  10 x 5 20 -3 7", {20, 42}},
      {"exactly five characters are dropped, a digit too", "cpu 12 3 4 5 6", {5, 20}},
      {"too short a line", "cpu", {0, 0}},
      {"the sum wraps like the unsigned counters", "cpu  18446744073709551615 1 0 0", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuLine(c.line), c.want) << c.why;

  const std::string stat = readFile(kProc + "stat");
  EXPECT_EQ(parseCpuLine(stat.substr(0, stat.find('\n'))), (CpuTimes{3699, 9390})) << "the fixture's first line";
}

TEST(CpuBusyText, SixWideWithThreeDecimals) {
  // The result is the share of the total's growth that was not idle: from {1000, 2000} to {8430,
  // 10000} the total grows by 8000 and idle by 7430, leaving 570 / 8000 = 7.125 %. No growth gives
  // 0 instead of a division by zero.
  struct Case {
    const char* why;
    CpuTimes previous;
    CpuTimes current;
    std::string want;
  } cases[] = {
      {"first reading: the average since boot", {0, 0}, {3699, 9390}, "60.607"},
      {"below 10 begins with a blank", {1000, 2000}, {8430, 10000}, " 7.125"},
      {"idle", {1000, 2000}, {1500, 2500}, " 0.000"},
      {"counters that have not moved", {1000, 2000}, {1000, 2000}, " 0.000"},
      {"fully busy: seven characters, no blank", {1000, 2000}, {1000, 2500}, "100.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuBusyText(c.previous, c.current), c.want) << c.why;
}

TEST(LoadText, FirstThreeFieldsWithTwoDecimals) {
  struct Case {
    const char* why;
    std::string loadavg;
    std::optional<std::string> want;
  } cases[] = {
      {"the fixture", readFile(kProc + "loadavg"), "0.52,0.61,0.70"},
      {"rounded and padded to two decimals", "2.5 10 0.05 1/1 1\n", "2.50,10.00,0.05"},
      {"not a number", "0.52 busy 0.70 1/234 5678\n", std::nullopt},
      {"too few fields", "0.52 0.61\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loadText(c.loadavg), c.want) << c.why;
}

TEST(MemText, RamAndSwapUsedPercent) {
  const MemInfo fixture = parseMemInfo(readFile(kProc + "meminfo"));
  EXPECT_EQ(fixture, (MemInfo{8000000, 2345678, 100000, 1500000, 400000, 2000000, 1234567}))
      << "SwapCached is not Cached, MemAvailable is not MemTotal";
  // RAM in use is the first figure less the next four: 8000000 - 2345678 - 100000 - 1500000 -
  // 400000 = 3654322, or 45.68 %. A swap total of 0 gives 0.00, but a missing RAM total gives no
  // reading.
  struct Case {
    const char* why;
    MemInfo info;
    std::optional<std::string> want;
  } cases[] = {
      {"the fixture: 45.679 % and 38.272 %", fixture, "45.68,38.27"},
      {"no swap configured", parseMemInfo(readFile(kProc + "meminfo.noswap")), "45.68,0.00"},
      {"nothing cached, all swap used", {1000, 0, 0, 0, 0, 10, 0}, "100.00,100.00"},
      {"figures below 1 keep their single zero", {100000, 99500, 0, 0, 0, 0, 0}, "0.50,0.00"},
      {"no MemTotal: no reading", parseMemInfo("MemFree: 10 kB\n"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memText(c.info), c.want) << c.why;
}

TEST(AsteriskText, PeersAddedUpAndCallsAsPrinted) {
  // The SIP and PJSIP texts hold online before total, and the result puts total first: "2 4" and
  // "2 3" give 7,4. A SIP text without a second word also sets calls to 0, whatever the calls text
  // says. In the last case online is held at the upper limit and total at the lower one.
  struct Case {
    const char* why;
    std::string calls, sip, pjsip;
    std::string want;
  } cases[] = {
      {"the fixtures: 4 SIP + 3 PJSIP peers, 2 + 2 online, 2 calls", "2", "2 4", "2 3", "7,4,2"},
      {"SIP text of a single word: no SIP total and no calls", "2", "0", "2 3", "3,2,0"},
      {"empty SIP text likewise", "2", "", "2 3", "3,2,0"},
      {"SIP summary word that is not a number", "2", "0 No", "2 3", "3,2,2"},
      {"PJSIP text of one word is ignored", "1", "2 4", "7", "4,2,1"},
      {"Asterisk not running: calls as the pipeline printed them, here nothing", "", "0 Unable", "0 0", "0,0,"},
      {"sums held at the limit, not overflowed", "1", "9223372036854775807 -9223372036854775808",
       "1 -1", "-9223372036854775808,9223372036854775807,1"},
  };
  for (const auto& c : cases) EXPECT_EQ(asteriskText(c.calls, c.sip, c.pjsip), c.want) << c.why;
}

}  // namespace
}  // namespace quorvel::stats
