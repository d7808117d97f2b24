// The check state file of a sandboxed agent against the real broker and database, the agent
// killed and started again in the same sandbox as the service manager would: a fresh host's
// first cycle is quiet; a login made and a process stopped while the agent was down each raise
// exactly one alarm after the restart; a full partition raises one alarm over five restarts;
// the file is private, never written or read through a link planted in its place, and a file
// cut in half is set aside while the agent starts as a fresh host. The finer rules are unit
// tests (tests/agent/alarms/check_state_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/check_state_support.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using alarms::CheckState;

constexpr const char* kHigh = "/var/lib/quorvel-e2e/high";
// The first cycle runs 30 s after the scheduler starts; this leaves room for a slow start.
constexpr auto kFirstCycle = 45s;

class CheckStateE2e : public AgentTest {
 protected:
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(process_->pid()) + "/root" + path;
  }
  // The alert configuration: `process` watched, the web login watch on or off, `partitions` as
  // JSON list items.
  void configure(const std::string& process, bool weblogin, const std::string& partitions = "") {
    const std::string document = R"({"email":"ops@example.com","Partitions":[)" + partitions +
                                 R"(],"Processes":[{"process":")" + process + R"(","enabled":true}],"weblogin":)" +
                                 (weblogin ? "true" : "false") + "}";
    ASSERT_EQ(ask("putalertconfig " + base64Encode(document)), "ok");
  }
  // The events of this agent until one of `type` (that one included), or until `timeout`.
  std::vector<std::string> eventsUntil(const std::string& type, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      auto event = nextOwnEvent(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!event) break;
      out.push_back(*event);
      if (event->find(R"("type":")" + type + R"(")") != std::string::npos) break;
    }
    return out;
  }
  std::string proc(const std::string& name, const std::string& value) const {
    return R"({"serverid":")" + serverId_ + R"(","type":"proc","item":")" + name + R"(","value":")" + value +
           R"(","email":"ops@example.com"})";
  }
  static std::function<bool(const CheckState&)> seen(const std::string& process, int state) {
    return [=](const CheckState& s) { return s.processes.count(process) != 0 && s.processes.at(process) == state; };
  }
  std::string processName() const { return "qvcs" + std::to_string(::getpid() % 100000); }
};

TEST_F(CheckStateE2e, FreshHostIsQuietAndChangesDuringARestartRaiseOneAlarmEach) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/var/log/quorvel/audit.log", readFile(QUORVEL_TEST_FIXTURES "/audit.log"));
  TempDir scratch;
  NamedProcess watched(scratch.file(processName()));
  ASSERT_TRUE(watched.running());

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  ASSERT_FALSE(checkStateIn(agent.box())) << "a fresh host has no file";
  ASSERT_TRUE(client_->listenForEvents());
  ASSERT_NO_FATAL_FAILURE(configure(processName(), true));

  // The first cycle takes the running process and the newest login of the log as seen, and
  // raises nothing; its state is on disk, root's and 0600.
  auto first = waitForCheckState(agent.box(), seen(processName(), 1), kFirstCycle);
  ASSERT_TRUE(first) << process_->stderrText();
  EXPECT_TRUE(first->lastLogin.has_value());
  auto quiet = nextOwnEvent(2s);
  EXPECT_FALSE(quiet) << "a fresh host's first cycle publishes nothing: " << quiet.value_or("");
  struct stat st {};
  ASSERT_EQ(::lstat(agent.box().path(kCheckState).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // Down: the process stops and someone logs in to the web interface.
  process_->kill();
  watched.stop();
  std::string stamp;
  std::ofstream(agent.box().path("/var/log/quorvel/audit.log"), std::ios::app) << loginLineNow("carol", stamp);

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  const std::vector<std::string> events = eventsUntil("proc", kFirstCycle);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"serverid":")" + serverId_ + R"(","type":"login","item":"carol","value":")" + stamp +
                            R"(,carol,10.1.2.3.","email":"ops@example.com"})",
                        proc(processName(), "down")}))
      << process_->stderrText();
  ASSERT_TRUE(waitForCheckState(agent.box(), seen(processName(), 0), 5s));
  auto again = nextOwnEvent(35s);
  EXPECT_FALSE(again) << "the next cycle raises nothing more: " << again.value_or("");
}

TEST_F(CheckStateE2e, FullPartitionRaisesOneAlarmOverFiveRestarts) {
  AgentSandbox agent(env_, tag());
  agent.box().addTmpfs(kHigh, "size=4000k");  // 1000 pages, afresh in each run's namespace
  TempDir scratch;
  NamedProcess marker(scratch.file(processName()));  // changes at each restart: its alarm ends each cycle
  ASSERT_TRUE(marker.running());
  const std::string partition = R"({"serverid":")" + agent.serverId() + R"(","type":"partition","item":")" + kHigh +
                                R"(","value":"91","email":"ops@example.com"})";
  auto fill = [&] {
    ASSERT_TRUE(writePages(inside(kHigh) + "/data", 905)) << "90.5 %";
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(inside(kHigh).c_str(), &fs), 0);
    ASSERT_EQ(fs.f_blocks - fs.f_bfree, 905u);
  };

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  ASSERT_NO_FATAL_FAILURE(fill());
  ASSERT_TRUE(client_->listenForEvents());
  ASSERT_NO_FATAL_FAILURE(
      configure(processName(), false, R"({"mount":")" + std::string(kHigh) + R"(","alarm_threshold":90})"));
  int partitions = 0;
  std::vector<std::string> events = eventsUntil("partition", kFirstCycle);
  EXPECT_EQ(events, std::vector<std::string>{partition}) << process_->stderrText();
  partitions += static_cast<int>(std::count(events.begin(), events.end(), partition));
  auto suppressed = waitForCheckState(
      agent.box(), [&](const CheckState& s) { return seen(processName(), 1)(s) && s.disk.size() == 1; }, 5s);
  ASSERT_TRUE(suppressed) << readFile(agent.box().path(kCheckState));
  EXPECT_EQ(suppressed->disk[0].key, kHigh);
  EXPECT_EQ(suppressed->disk[0].lifetime, 12 * 3600);

  for (int restart = 1; restart <= 5; ++restart) {
    process_->kill();
    const bool up = restart % 2 == 0;
    if (up) {
      ASSERT_TRUE(marker.start());
    } else {
      marker.stop();
    }
    ASSERT_NO_FATAL_FAILURE(startAgent(agent));
    ASSERT_NO_FATAL_FAILURE(fill());
    events = eventsUntil("proc", kFirstCycle);
    EXPECT_EQ(events, std::vector<std::string>{proc(processName(), up ? "up" : "down")})
        << "restart " << restart << "\n" << process_->stderrText();
    partitions += static_cast<int>(std::count(events.begin(), events.end(), partition));
    ASSERT_TRUE(waitForCheckState(agent.box(), seen(processName(), up ? 1 : 0), 5s)) << "restart " << restart;
  }
  EXPECT_EQ(partitions, 1) << "one partition alarm over the first run and five restarts";

  // A new alert configuration forgets the disk alarm, in the file too, before its reply.
  ASSERT_NO_FATAL_FAILURE(
      configure(processName(), false, R"({"mount":")" + std::string(kHigh) + R"(","alarm_threshold":90})"));
  auto cleared = checkStateIn(agent.box());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->disk.empty()) << readFile(agent.box().path(kCheckState));
}

TEST_F(CheckStateE2e, FileNeverFollowsALinkAndADamagedOneIsSetAside) {
  AgentSandbox agent(env_, tag());
  const std::string precious = "/etc/quorvel-e2e-precious";
  agent.box().put(precious, "not the agent's\n", 0644);
  agent.box().mkdir("/var/lib/quorvel", 0700);
  const std::string path = agent.box().path(kCheckState);
  auto broken = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(agent.box().path("/var/lib/quorvel"))) {
      if (entry.path().filename().string().starts_with("check-state.json.broken-")) out.push_back(entry.path());
    }
    return out;
  };
  std::filesystem::create_symlink(precious, path);
  TempDir scratch;
  NamedProcess watched(scratch.file(processName()));

  // A link at start-up is not read through: it is set aside as a damaged file would be.
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(process_->countLog("[!] Check state unreadable: a link stands in its place (not followed); kept as "
                               "/var/lib/quorvel/check-state.json.broken-"),
            1)
      << process_->stderrText();
  ASSERT_EQ(broken().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(broken()[0])) << "the link itself was moved";

  // A link planted while the agent runs: the first save replaces it with a file of its own.
  std::filesystem::create_symlink(precious, path);
  ASSERT_TRUE(client_->listenForEvents());
  ASSERT_NO_FATAL_FAILURE(configure(processName(), false));
  ASSERT_TRUE(waitForCheckState(agent.box(), seen(processName(), 1), kFirstCycle)) << process_->stderrText();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "not the mode of the link's target";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(agent.box().path(precious)), "not the agent's\n") << "the target is untouched";
  ASSERT_EQ(::stat(agent.box().path(precious).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Cut in half while the agent is down (the process stops meanwhile): set aside, and the agent
  // serves as a fresh host, whose first cycle is a first observation and raises nothing.
  process_->kill();
  const std::string text = readFile(path);
  std::ofstream(path, std::ios::trunc) << text.substr(0, text.size() / 2);
  watched.stop();
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(process_->countLog("[!] Check state unreadable: "), 1) << process_->stderrText();
  EXPECT_EQ(ask("gettz").empty(), false) << "the agent serves";
  const std::vector<std::string> aside = broken();
  ASSERT_EQ(aside.size(), 2u);
  const std::string cut = readFile(std::filesystem::is_symlink(aside[0]) ? aside[1] : aside[0]);
  EXPECT_EQ(cut, text.substr(0, text.size() / 2)) << "kept for the administrator";
  ASSERT_TRUE(waitForCheckState(agent.box(), seen(processName(), 0), kFirstCycle)) << process_->stderrText();
  auto quiet = nextOwnEvent(2s);
  EXPECT_FALSE(quiet) << quiet.value_or("");
}

}  // namespace
}  // namespace quorvel::test
