// The ways the agent ends itself: each cause's log line and exit status, and the reads and
// tasks that end the process through them. Each case runs in a child process.
#include "agent/fatal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/agent.h"
#include "agent/stats/metric_store.h"
#include "agent/core/server_id.h"
#include "agent/stats/sampler.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel::agent {
namespace {

using test::TempDir;

struct ChildOutcome {
  int status;
  std::string log;
};

template <typename Fn>
ChildOutcome inChild(const TempDir& dir, Fn fn) {
  std::string logPath = dir.file("child.log");
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log::setFd(fd);
    fn();
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(logPath)};
}

// The log without the "YYYY/MM/DD HH:MM:SS " stamp of each line.
std::string unstamped(const std::string& log) {
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size() - 1;
    out += log.substr(at + 20, end + 1 - at - 20);
    at = end + 1;
  }
  return out;
}

TEST(EndAgent, EachCauseLogsItsLineAndEndsWithItsStatus) {
  TempDir dir;
  struct Case {
    Fatal cause;
    const char* detail;
    int status;
    const char* log;
  } cases[] = {
      {Fatal::kBadCommandLine, "", 2, ""},
      {Fatal::kOutOfMemory, "no room", 1, " [!] Out of Memory: no room\n"},
      {Fatal::kNoSettingsFile, "", 0, " [!] No quorvel configuration found\n"},
      {Fatal::kSettingsUnreadable, "", 0, " [!] Could not read quorvel configuration file\n"},
      {Fatal::kNoSettingsFile, "open /etc/quorvel.conf: gone", 0,
       " [!] No quorvel configuration found: open /etc/quorvel.conf: gone\n"},
      {Fatal::kNotRegistered, "open /etc/quorvel.key: denied", 1,
       " [!] You must register your server to use this module: open /etc/quorvel.key: denied\n"},
      {Fatal::kBrokerConnect, "refused", 1, " [!] Failed to connect to Quorvel Messaging Network: refused\n"},
      {Fatal::kOpenChannel, "e", 1, " [!] Failed to open a channel: e\n"},
      {Fatal::kDeclareQueue, "e", 1, " [!] Failed to declare a queue: e\n"},
      {Fatal::kDeclareExchange, "e", 1, " [!] Failed to declare an exchnage: e\n"},
      {Fatal::kConsume, "e", 1, " [!] Failed to register a consumer: e\n"},
      {Fatal::kCpuReading, "open /proc/stat: gone", 1, "open /proc/stat: gone\n"},
      {Fatal::kBrokerLost, "heartbeat missed", 1,
       " [!] Broker connection lost: heartbeat missed\nconnection closed <nil>\n"},
      {Fatal::kRequestStreamEnded, "consumer cancelled", 1, " [!] Request stream ended: consumer cancelled\n"},
      {Fatal::kSchedulerEnded, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto outcome = inChild(dir, [&] { endAgent(c.cause, c.detail); });
    EXPECT_EQ(outcome.status, c.status) << c.log;
    EXPECT_EQ(unstamped(outcome.log), c.log) << outcome.log;
  }
}

TEST(EndAgent, InTheJournalEveryLineOfAnEndingIsAnError) {
  // Whatever its form (" [!] ..." like the warnings, a bare detail, the last line of a lost
  // broker), a line that ends the process reaches the journal at error.
  TempDir dir;
  struct Case {
    Fatal cause;
    const char* detail;
    const char* log;
  } cases[] = {
      {Fatal::kNotRegistered, "", "<3> [!] You must register your server to use this module\n"},
      {Fatal::kCpuReading, "open /proc/stat: gone", "<3>open /proc/stat: gone\n"},
      {Fatal::kBrokerLost, "eof", "<3> [!] Broker connection lost: eof\n<3>connection closed <nil>\n"},
  };
  for (const auto& c : cases) {
    auto outcome = inChild(dir, [&] {
      struct stat st {};
      ::stat(dir.file("child.log").c_str(), &st);  // open as the child's log by now
      ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
      log::detectJournal();
      endAgent(c.cause, c.detail);
    });
    std::string log;  // without the stamps, which follow each prefix
    for (std::size_t at = 0; at < outcome.log.size();) {
      std::size_t end = outcome.log.find('\n', at);
      log += outcome.log.substr(at, 3) + outcome.log.substr(at + 23, end + 1 - at - 23);
      at = end + 1;
    }
    EXPECT_EQ(log, c.log) << outcome.log;
  }
}

TEST(AgentSettings, FatalCasesEndWithTheirStatusAndLine) {
  TempDir dir;
  HostPaths paths{dir.file("quorvel.conf"), dir.file("quorvel.key"), dir.file("register.db")};

  // Each line names the file and why it could not be read.
  auto missingConf = inChild(dir, [&] { orEnd(readMysqlPassword(paths)); });
  EXPECT_EQ(missingConf.status, 0);
  EXPECT_NE(missingConf.log.find(" [!] No quorvel configuration found: open " + paths.settingsFile +
                                 ": No such file or directory\n"),
            std::string::npos)
      << missingConf.log;

  dir.write("quorvel.conf", "mysqlrootpwd=x\n" + std::string(kMaxSettingsLine + 1, 'z'));
  auto tooLong = inChild(dir, [&] { orEnd(readAdminPassword(paths)); });
  EXPECT_EQ(tooLong.status, 0);
  EXPECT_NE(tooLong.log.find(" [!] Could not read quorvel configuration file: read " + paths.settingsFile +
                             ": line 2 is longer than 65535 bytes\n"),
            std::string::npos)
      << tooLong.log;

  auto noKey = inChild(dir, [&] { orEnd(core::readServerId(paths), Fatal::kNotRegistered); });
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.log.find(" [!] You must register your server to use this module: open " + paths.keyFile +
                           ": No such file or directory\n"),
            std::string::npos)
      << noKey.log;

  dir.write("quorvel.key", "k\n", 0000);
  if (::geteuid() != 0) {  // root reads a mode-0 file all the same
    auto unreadable = inChild(dir, [&] { orEnd(core::readServerId(paths), Fatal::kNotRegistered); });
    EXPECT_EQ(unreadable.status, 1);
  }

  dir.write("quorvel.conf", "mysqlrootpw=\n");
  auto linkToolFile = inChild(dir, [&] { ::_exit(orEnd(readMysqlPassword(paths)).empty() ? 7 : 8); });
  EXPECT_EQ(linkToolFile.status, 7) << "the link tool's file gives an empty password and goes on";
}

TEST(AgentTasks, UnreadableStatEndsTheAgent) {
  test::FakeClock clock;
  TempDir proc;
  auto cpuStore = stats::MetricStore::create(clock).value();
  stats::CpuSampler sampler(clock, *cpuStore, proc.file("missing"));
  EXPECT_EXIT(sampleCpu(sampler), ::testing::ExitedWithCode(1), "open .*missing/stat");
}

}  // namespace
}  // namespace quorvel::agent
