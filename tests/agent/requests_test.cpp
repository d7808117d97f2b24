#include "agent/requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/alarms/alert_config.h"
#include "agent/backup/backup_runner.h"
#include "agent/core/expiring_cache.h"
#include "agent/stats/metric_store.h"
#include "agent/core/publisher.h"
#include "common/log.h"
#include "common/mysql.h"
#include "common/process.h"
#include "tests/support/fake_clock.h"

namespace quorvel::agent {
namespace {

// The body is compared untrimmed, so a stray blank or line end turns an exact word into a process
// name. Rows that match by their beginning accept whatever follows: "cmdlist a b" is still kCmd,
// while "getbackupconfigs" misses its exact row. A body that fits no row, even an empty one, ends
// as kProcessState.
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
  // Blanks at either end yield no empty field, and a mix such as "\r\n " between two words counts
  // as one separator.
  EXPECT_EQ(splitFields("  cmd \t hello\r\n a  b \n"), (std::vector<std::string>{"cmd", "hello", "a", "b"}));
  EXPECT_TRUE(splitFields(" \t\n").empty());
  EXPECT_EQ(splitFields("getdisk"), (std::vector<std::string>{"getdisk"}));
}

TEST(RefusedRequestLine, UserIdAndCommandWordOnly) {
  const std::string kPrefix = " [!] Request refused, not from the service: ";
  struct Case {
    const char* why;
    std::string userId;
    std::string body;
    std::string want;  // after the prefix
  } cases[] = {
      {"no user_id", "", "cmd wipe --all", R"(no user_id, command "cmd")"},
      {"another account", "host-a", "putalertconfig eyJ9", R"(user_id "host-a", command "putalertconfig")"},
      {"leading white space skipped, a tab ends the word", "h", " \tgettz\tx", R"(user_id "h", command "gettz")"},
      {"the empty body", "h", "", R"(user_id "h", command "")"},
      {"a word of exactly the limit is whole", "h", std::string(kRefusedWordMax, 'w') + " arg",
       R"(user_id "h", command ")" + std::string(kRefusedWordMax, 'w') + "\""},
      {"a longer word is cut and marked", "h", std::string(kRefusedWordMax, 'w') + "secret",
       R"(user_id "h", command ")" + std::string(kRefusedWordMax, 'w') + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedRequestLine(c.userId, c.body), kPrefix + c.want) << c.why;
}

TEST(DeadLetteredRequestLine, OriginQueueAndCommandWordOnly) {
  const std::string kPrefix = " [!] Request refused, dead-lettered by the broker from ";
  struct Case {
    const char* why;
    std::string queue;
    std::string body;
    std::string want;  // after the prefix
  } cases[] = {
      {"the queue the headers name", "rpc_0b3033881f", "cmd wipe --all", R"(queue "rpc_0b3033881f", command "cmd")"},
      {"no queue named", "", "putalertconfig eyJ9", R"(an unnamed queue, command "putalertconfig")"},
      {"the word is cut as for any refused request", "q", std::string(kRefusedWordMax, 'w') + "secret x",
       R"(queue "q", command ")" + std::string(kRefusedWordMax, 'w') + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(deadLetteredRequestLine(c.queue, c.body), kPrefix + c.want) << c.why;

  // A queue name is outside text: the log keeps the whole line on one line.
  const std::tm when{};
  const std::string line = log::formatLine(when, deadLetteredRequestLine("rpc\n2024/01/01 00:00:00 [*] x\x1b[2J", "cmd"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// A publisher for the backup runner that no chart request reaches.
class NoEvents final : public core::EventPublisher {
 public:
  // EventPublisher
  void publishEvent(std::string) override {}
};

TEST(ChartRequests, EachWordExportsItsOwnStoreWithItsLabels) {
  test::FakeClock clock;
  SystemProcessRunner runner;
  const std::vector<std::string> urls;
  const std::string scriptDir = "/nonexistent/";
  alarms::SharedAlertConfig myconfig;
  auto diskCache = core::ExpiringCache::create(clock, core::kDiskCacheLifetime, core::kDiskCachePurgeEvery).value();
  DbPool db(MysqlConfig{});
  auto memStore = stats::MetricStore::create(clock).value();
  auto cpuStore = stats::MetricStore::create(clock).value();
  auto asteriskStore = stats::MetricStore::create(clock).value();
  auto loadStore = stats::MetricStore::create(clock).value();
  NoEvents events;
  backup::BackupRunner backup(events, clock, runner, HostPaths{}, "0123456789", [] { return backup::BackupSettings{}; });
  const RequestContext context{runner, clock, urls, scriptDir, myconfig, *diskCache,
                               db, *memStore, *cpuStore, *asteriskStore, *loadStore, backup};
  const std::string key = stats::metricKey(clock.wallTime());
  memStore->set(key, "45.68,0.00", stats::kMetricLifetime);
  cpuStore->set(key, " 7.125", stats::kMetricLifetime);
  asteriskStore->set(key, "7,4,2", stats::kMetricLifetime);
  loadStore->set(key, "0.52,0.61,0.70", stats::kMetricLifetime);
  struct Case {
    std::string body;
    std::string header;
    std::string figures;
  } cases[] = {
      {"csvgetram", "Date,% ram used,% swap used\n", ",45.68,0.00\n"},
      {"csvgetcpu anything", "Date,% used\n", ", 7.125\n"},
      {"csvgetasterisk", "Date,SIP Peers Total,SIP Peers Online,Current Calls\n", ",7,4,2\n"},
      {"csvgetload", "Date,load1,load5,load15\n", ",0.52,0.61,0.70\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = handleRequest(context, c.body);
    EXPECT_TRUE(reply.starts_with(c.header)) << c.body << ": " << reply;
    EXPECT_TRUE(reply.ends_with(c.figures)) << c.body << ": " << reply;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 2) << c.body << ": " << reply;
  }
}

}  // namespace
}  // namespace quorvel::agent
