#include "agent/requests.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

TEST(MatchCommand, RowsInTableOrderOnTheRawBody) {
  struct Case {
    const char* why;
    std::string body;
    Command want;
  } cases[] = {
      {"script request", "cmd hello a b", Command::kCmd},
      {"a begins-with row takes a longer first word", "cmdlist a b", Command::kCmd},
      {"cmd alone is still row 1", "cmd", Command::kCmd},
      {"exact word", "gettz", Command::kGetTz},
      {"trailing blank is no longer the exact word", "gettz ", Command::kProcessState},
      {"trailing line end likewise", "gettz\n", Command::kProcessState},
      {"leading blank likewise", " getip", Command::kProcessState},
      {"exact getip", "getip", Command::kGetIp},
      {"startbackup ignores the rest", "startbackup now please", Command::kStartBackup},
      {"download", "downloadbackup aHR0cA== x.tgz", Command::kDownloadBackup},
      {"upload link", "backuplink aHR0cA== x.tgz", Command::kBackupLink},
      {"put backup", "putbackupconfig e30=", Command::kPutBackupConfig},
      {"put alerts", "putalertconfig e30=", Command::kPutAlertConfig},
      {"get backup", "getbackupconfig", Command::kGetBackupConfig},
      {"one letter more is a process name", "getbackupconfigs", Command::kProcessState},
      {"get alerts", "getalertconfig", Command::kGetAlertConfig},
      {"charts ignore the rest", "csvgetcpu anything", Command::kCsvGetCpu},
      {"ram chart", "csvgetram", Command::kCsvGetRam},
      {"asterisk chart", "csvgetasterisk", Command::kCsvGetAsterisk},
      {"load chart", "csvgetload", Command::kCsvGetLoad},
      {"disk report", "getdisk 7", Command::kGetDisk},
      {"a process name", "asterisk", Command::kProcessState},
      {"the empty body", "", Command::kProcessState},
      {"case matters", "GETTZ", Command::kProcessState},
  };
  for (const auto& c : cases) EXPECT_EQ(matchCommand(c.body), c.want) << c.why;
}

TEST(SplitFields, RunsOfWhiteSpace) {
  EXPECT_EQ(splitFields("  cmd \t hello\r\n a  b \n"), (std::vector<std::string>{"cmd", "hello", "a", "b"}));
  EXPECT_TRUE(splitFields(" \t\n").empty());
  EXPECT_EQ(splitFields("getdisk"), (std::vector<std::string>{"getdisk"}));
}

}  // namespace
}  // namespace quorvel::agent
