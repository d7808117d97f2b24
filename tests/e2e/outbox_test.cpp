// Events that the broker never confirmed survive the agent: the link freezes (every packet of
// the agent's broker connection dropped, with nftables in this network namespace) just before an
// alarm cycle that sees a partition fill and a process stop, or while a backup upload ends; the
// agent exits by itself or is killed; started again as the unit starts it, it sends those events
// first, in their order, byte for byte, and only then the new run's. And the outbox file is the
// agent's own: root 0600, never through a planted link, a record cut short dropped, a damaged
// file renamed aside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/outbox.h"
#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/event_tap.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kOutbox = "/var/lib/quorvel/outbox";
constexpr const char* kPartition = "/var/lib/quorvel-e2e/disk";
constexpr const char* kRunDir = "/var/lib/quorvel-e2e/run";  // the pidof stand-in's files

// pidof at the first path the agent tries: counts its runs and, while the hold file exists,
// waits (6 to 7 s of the wall clock at most, well inside the agent's 10 s limit however slowly
// the loop turns) before it asks the real one; then notes the real one's answer (0: running).
constexpr const char* kPidofStandIn = R"(#!/bin/sh
d=/var/lib/quorvel-e2e/run
echo run >> $d/pidof.runs
end=$(( $(/bin/date +%s) + 7 ))
while [ -e $d/pidof.hold ] && [ $(/bin/date +%s) -lt $end ]; do /bin/sleep 0.05; done
/usr/bin/pidof "$@"
answer=$?
echo $answer >> $d/pidof.answers
exit $answer
)";

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool inOwnNetworkNamespace() {
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return false;
  bool onlyLoopback = true;
  for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    onlyLoopback = onlyLoopback && std::string(i->if_name) == "lo";
  }
  ::if_freenameindex(interfaces);
  return onlyLoopback;
}

// The local port of `pid`'s established TCP connection to `remotePort`.
std::optional<int> connectionPort(pid_t pid, int remotePort) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(readFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const int remoteAt = std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16);
      if (state == "01" && remoteAt == remotePort && inodes.contains(inode)) {
        return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      }
    }
  }
  return std::nullopt;
}

// Drops every packet of one process's broker connection, both ways, while it lives: to the
// process the broker goes silent, as on a link that freezes, and the broker hears nothing.
// Other connections to the broker (other agents, the test's own) are not touched.
class FrozenLink {
 public:
  FrozenLink(pid_t pid, int brokerPort) {
    auto port = connectionPort(pid, brokerPort);
    if (!port) {
      error_ = "no broker connection of process " + std::to_string(pid);
      return;
    }
    static int count = 0;
    table_ = "quorvel_frozen_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
    const std::string p = std::to_string(*port), b = std::to_string(brokerPort);
    auto added = runCommand({"nft", "-f", "-"},
                            "table inet " + table_ + " {\n  chain out {\n" +
                                "    type filter hook output priority 0; policy accept;\n" +
                                "    tcp sport " + p + " tcp dport " + b + " drop\n" +
                                "    tcp sport " + b + " tcp dport " + p + " drop\n  }\n}\n");
    if (!added) error_ = added.error().text;
    else if (added->status != 0) error_ = "nft: " + added->err;
  }
  ~FrozenLink() {
    if (error_.empty()) (void)runCommand({"nft", "delete", "table", "inet", table_});
  }
  FrozenLink(const FrozenLink&) = delete;
  FrozenLink& operator=(const FrozenLink&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string table_;
  std::string error_;
};

// A process of a name of its own for the process check: a copy of sleep.
class NamedSleeper {
 public:
  explicit NamedSleeper(const std::string& path) {
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("300"), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~NamedSleeper() { stop(); }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool writePages(const std::string& path, std::size_t pages) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data(pages * 4096, 'd');
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

std::vector<std::string> bodiesOf(const std::vector<core::OutboxEntry>& entries) {
  std::vector<std::string> bodies;
  for (const auto& e : entries) bodies.push_back(e.body);
  return bodies;
}

// The bodies waiting in a sandbox's outbox file, read as a tool reads it.
std::vector<std::string> waitingIn(AgentSandbox& agent) {
  auto scan = core::readOutbox(agent.box().path(kOutbox));
  return scan ? bodiesOf(scan->entries) : std::vector<std::string>{"<unreadable: " + scan.error().text + ">"};
}

class OutboxE2e : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    if (!inOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own for its packet filter rules";
  }

  static void installBackupEngine(AgentSandbox& agent) {
    agent.box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"),
                    0755);
  }

  // Waits until the broker has let go of the consumers of a connection that froze, so that a
  // request reaches the agent that runs now (at most the broker's heartbeat timeout).
  void waitForOneConsumer(const std::string& queue) {
    const bool one = eventually(
        [&] {
          auto listed = env_.runRabbitmqctl({"list_queues", "name", "consumers"});
          if (!listed) return false;
          for (const auto& row : rabbitmqctlRows(listed->out)) {
            if (row.size() == 2 && row[0] == queue) return row[1] == "1";
          }
          return false;
        },
        60s);
    ASSERT_TRUE(one) << "the broker still holds the frozen connection's consumer of " << queue;
  }

  // Asks `agent` for a backup and returns its link request event, the mark of the new run.
  std::string startBackup(AgentSandbox& agent) {
    auto reply = client_->call(agent.serverId(), "startbackup", 30s);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text);
    return reply ? reply->body : "<no reply>";
  }

  static void expectPlainEvent(const amqp::AmqpMessage& message, const std::string& userId) {
    EXPECT_EQ(message.exchange, "logs_topic");
    EXPECT_EQ(message.routingKey, "alerts");
    EXPECT_EQ(message.props.contentType, "text/plain");
    EXPECT_EQ(message.props.userId, userId);
    EXPECT_EQ(message.props.correlationId, "");
    EXPECT_EQ(message.props.replyTo, "");
  }
};

const std::regex kLinkRequest(
    R"re(\{"serverid":"[0-9a-f]{10}","type":"backup","item":"requestBackupLink",)re"
    R"re("value":"[0-9a-f]{10}/[0-9]{14}\.tar\.aes256","email":""\})re");

// The two ways an agent ends while its events wait: it finds out by itself that the link is
// gone (heartbeats) and exits, or it is killed (SIGKILL) before any confirmation could come.
// Both agents run side by side, the second with service_user= set, so its events carry its
// account as user_id and the first's none.
TEST_F(OutboxE2e, AlarmsRaisedOnAFrozenLinkArriveFirstAfterTheRestart) {
  struct Case {
    const char* name;
    bool killed;
    bool serviceUser;
  };
  const std::vector<Case> cases = {{"exits", false, false}, {"killed", true, true}};
  struct Run {
    std::unique_ptr<AgentSandbox> agent;
    std::unique_ptr<NamedSleeper> sleeper;
    std::string processName;
    std::optional<SandboxProcess> process;
    std::unique_ptr<FrozenLink> frozen;
    std::vector<std::string> expected;  // the cycle's alarms
    std::string inside(const std::string& path) const {
      return "/proc/" + std::to_string(process->pid()) + "/root" + path;
    }
    int pidofRuns() const {
      const std::string runs = readFile(inside(std::string(kRunDir) + "/pidof.runs"));
      return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    // The real pidof's exit statuses, one a line, in the order of the runs that ended.
    std::string pidofAnswers() const { return readFile(inside(std::string(kRunDir) + "/pidof.answers")); }
  };
  EventTap tap(env_);
  ASSERT_EQ(tap.error(), "");
  TempDir scratch;
  std::vector<Run> runs(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    run.agent = std::make_unique<AgentSandbox>(env_, tag() + "-" + cases[i].name);
    AgentSandbox& agent = *run.agent;
    if (cases[i].serviceUser) agent.setBrokerSettings(env_.brokerSettings() + "service_user=" + env_.brokerUser + "\n");
    agent.box().put("/usr/sbin/pidof", kPidofStandIn, 0755);
    agent.box().addTmpfs(kPartition, "size=4000k");  // 1000 pages
    agent.box().addTmpfs(kRunDir, "size=64k");
    installBackupEngine(agent);
    run.processName = "qvob" + std::to_string(i) + std::to_string(::getpid() % 10000);
    run.sleeper = std::make_unique<NamedSleeper>(scratch.file(run.processName));
    ASSERT_TRUE(run.sleeper->running());
    run.process.emplace(agent.start());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    ASSERT_TRUE(run.process->waitForLog(" [*] Awaiting requests", 40s)) << run.process->stderrText();
    if (!client_) {
      auto client = rpc::RpcClient::connect(endpointOf(env_));
      ASSERT_TRUE(client) << client.error().text;
      client_.emplace(std::move(*client));
    }
    const std::string document = R"({"email":"ops@example.com","Partitions":[{"mount":")" + std::string(kPartition) +
                                 R"(","alarm_threshold":90}],"Processes":[{"process":")" + run.processName +
                                 R"(","enabled":true}]})";
    auto reply = client_->call(run.agent->serverId(), "putalertconfig " + base64Encode(document), 30s);
    ASSERT_TRUE(reply && reply->body == "ok") << (reply ? reply->body : reply.error().text);
    const std::string id = run.agent->serverId();
    run.expected = {
        R"({"serverid":")" + id + R"(","type":"partition","item":")" + kPartition +
            R"(","value":"91","email":"ops@example.com"})",
        R"({"serverid":")" + id + R"(","type":"proc","item":")" + run.processName +
            R"(","value":"down","email":"ops@example.com"})",
    };
  }

  // The first cycle (about 30 s after the start, or the next one if the configuration came
  // late) takes its first look: the partition nearly empty, the process running. Only once its
  // pidof has answered does the partition fill up and the process stop; a process that stopped
  // before that first look would be first seen down, and that is no change to raise. The second
  // cycle's process check is held until the link froze.
  for (Run& run : runs) {
    ASSERT_TRUE(eventually([&] { return !run.pidofAnswers().empty(); }, 75s)) << run.process->stderrText();
    ASSERT_EQ(run.pidofAnswers(), "0\n") << "the first look sees the process run";
    ASSERT_TRUE(writePages(run.inside(std::string(kRunDir) + "/pidof.hold"), 0));
    ASSERT_TRUE(writePages(run.inside(std::string(kPartition) + "/data"), 905)) << "90.5 %";
    run.sleeper->stop();
  }
  for (Run& run : runs) {
    ASSERT_TRUE(eventually([&] { return run.pidofRuns() >= 2; }, 45s)) << run.process->stderrText();
    run.frozen = std::make_unique<FrozenLink>(run.process->pid(), env_.brokerPort);
    ASSERT_EQ(run.frozen->error(), "");
    ASSERT_EQ(run.pidofAnswers(), "0\n") << "the second look was still held when the link froze";
    std::filesystem::remove(run.inside(std::string(kRunDir) + "/pidof.hold"));
  }
  // Raised means on disk: both alarms wait in the file before the agent ends either way.
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(eventually([&] { return waitingIn(*run.agent).size() == 2; }, 15s)) << run.process->stderrText();
    EXPECT_EQ(run.pidofAnswers(), "0\n1\n") << "the second look sees the process stopped";
    if (cases[i].killed) run.process->kill();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].killed) {
      auto status = run.process->waitExit(40s);
      ASSERT_TRUE(status.has_value()) << "the agent did not notice the frozen link";
      EXPECT_EQ(*status, 1);
      EXPECT_EQ(run.process->countLog("connection closed <nil>\n"), 1) << run.process->stderrText();
    }
    EXPECT_EQ(waitingIn(*run.agent), run.expected);
    EXPECT_FALSE(tap.next(run.agent->serverId(), 500ms)) << "nothing got through the frozen link";
  }

  // Started again, as the unit starts it; the frozen connection's rules stay, so that nothing
  // the dead process left in its socket can reach the broker later.
  for (Run& run : runs) run.process.emplace(run.agent->start());
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(run.process->waitForLog(" [*] Awaiting requests", 40s)) << run.process->stderrText();
    EXPECT_EQ(run.process->countLog(" [*] Outbox holds 2 events of an earlier run, to be sent first"), 1)
        << run.process->stderrText();
    ASSERT_NO_FATAL_FAILURE(waitForOneConsumer(run.agent->queue()));
    EXPECT_EQ(startBackup(*run.agent), "");
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& run = runs[i];
    SCOPED_TRACE(cases[i].name);
    const std::string userId = cases[i].serviceUser ? env_.brokerUser : "";
    for (const std::string& expected : run.expected) {
      auto event = tap.next(run.agent->serverId(), 30s);
      ASSERT_TRUE(event) << run.process->stderrText();
      EXPECT_EQ(event->body, expected);
      expectPlainEvent(*event, userId);
    }
    auto mark = tap.next(run.agent->serverId(), 60s);
    ASSERT_TRUE(mark) << run.process->stderrText();
    EXPECT_TRUE(std::regex_match(mark->body, kLinkRequest)) << "the new run's event comes after: " << mark->body;
    expectPlainEvent(*mark, userId);
    EXPECT_TRUE(eventually([&] { return waitingIn(*run.agent).empty(); }, 10s))
        << "confirmed events leave the outbox";
  }
}

// The upload ends (the storage answered 2xx) at the moment the link freezes: the upload-done
// event waits, and the restarted agent sends it, so the service learns that its storage holds
// the archive.
TEST_F(OutboxE2e, AnUploadDoneRaisedAsTheLinkBreaksArrivesAfterTheRestart) {
  EventTap tap(env_);
  ASSERT_EQ(tap.error(), "");
  AgentSandbox agent(env_, tag());
  installBackupEngine(agent);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(startBackup(agent), "");
  auto requested = tap.next(serverId_, 60s);
  ASSERT_TRUE(requested) << process_->stderrText();
  ASSERT_TRUE(std::regex_match(requested->body, kLinkRequest)) << requested->body;
  const std::string fileRef = requested->body.substr(requested->body.find(R"("value":")") + 9, 10 + 1 + 25);
  const std::string name = fileRef.substr(11);
  EXPECT_TRUE(eventually([&] { return waitingIn(agent).empty(); }, 10s)) << "the link request was confirmed";

  std::mutex mutex;
  std::unique_ptr<FrozenLink> frozen;
  const pid_t pid = process_->pid();
  LocalHttpServer storage([&](const LocalHttpServer::Request&) {
    std::lock_guard lock(mutex);
    frozen = std::make_unique<FrozenLink>(pid, env_.brokerPort);
    return LocalHttpServer::ok("", 201);
  });
  auto linked = client_->call(serverId_, "backuplink " + base64Encode(storage.url("/store")) + " " + fileRef, 30s);
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(linked->body, "");
  const std::string done = R"({"serverid":")" + serverId_ + R"(","type":"backup","item":"uploadDone","value":")" +
                           name + R"(","email":""})";
  EXPECT_TRUE(eventually([&] { return waitingIn(agent) == std::vector<std::string>{done}; }, 30s))
      << process_->stderrText();
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(frozen);
    ASSERT_EQ(frozen->error(), "");
  }
  auto status = process_->waitExit(40s);
  ASSERT_TRUE(status.has_value()) << "the agent did not notice the frozen link";
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(std::filesystem::exists(agent.box().path("/var/www/backup/" + name))) << "the upload was complete";
  EXPECT_FALSE(tap.next(serverId_, 500ms)) << "nothing got through the frozen link";

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  auto event = tap.next(serverId_, 30s);
  ASSERT_TRUE(event) << process_->stderrText();
  EXPECT_EQ(event->body, done);
  expectPlainEvent(*event, "");
  EXPECT_TRUE(eventually([&] { return waitingIn(agent).empty(); }, 10s));
}

// What may lie at the outbox's path when the agent starts, three agents side by side: a link
// (to a file of the administrator's), a file whose last record an append left half written, and
// a file damaged in its second record. Each agent runs, serves, and sends what the file truly
// holds, and nothing else, before its new run's event.
TEST_F(OutboxE2e, TheFileIsTheAgentsOwnWhateverWasThere) {
  struct Case {
    const char* name;
    std::function<void(AgentSandbox&, const std::vector<std::string>&)> plant;
    std::size_t sent;      // how many of the three planted events arrive
    std::string logged;    // a line the start logs
    bool setAside;         // the file found goes to <path>.broken-<time>
  };
  const std::string target = "/etc/quorvel-e2e-target";
  auto fileOf = [](const std::vector<std::string>& bodies) {
    std::vector<core::OutboxEntry> entries;
    for (size_t i = 0; i < bodies.size(); ++i) entries.push_back({i + 1, 1776254400, bodies[i]});
    return core::encodeOutbox(entries);
  };
  const std::vector<Case> cases = {
      {"link",
       [&](AgentSandbox& agent, const std::vector<std::string>&) {
         agent.box().put(target, "the administrator's\n", 0644);
         agent.box().mkdir("/var/lib/quorvel", 0700);
         std::filesystem::create_symlink(target, agent.box().path(kOutbox));
       },
       0, " [!] Outbox /var/lib/quorvel/outbox cannot be opened (Too many levels of symbolic links): kept as ", true},
      {"cut",
       [&](AgentSandbox& agent, const std::vector<std::string>& bodies) {
         const std::string whole = fileOf(bodies);
         const std::size_t third = fileOf({bodies[0], bodies[1]}).size();
         agent.box().put(kOutbox, whole.substr(0, third + (whole.size() - third) / 2), 0600);
       },
       2, " [*] Outbox: the last record of /var/lib/quorvel/outbox was cut short", false},
      {"damaged",
       [&](AgentSandbox& agent, const std::vector<std::string>& bodies) {
         std::string bytes = fileOf(bodies);
         bytes[fileOf({bodies[0]}).size() + 30] ^= 0x01;
         agent.box().put(kOutbox, bytes, 0600);
       },
       1, " [!] Outbox /var/lib/quorvel/outbox is damaged (record check failed at byte ", true},
  };
  EventTap tap(env_);
  ASSERT_EQ(tap.error(), "");
  std::vector<std::unique_ptr<AgentSandbox>> agents;
  std::vector<std::vector<std::string>> planted;
  std::vector<SandboxProcess> processes;
  for (const Case& c : cases) {
    agents.push_back(std::make_unique<AgentSandbox>(env_, tag() + "-" + c.name));
    AgentSandbox& agent = *agents.back();
    installBackupEngine(agent);
    std::vector<std::string> bodies;
    for (const char* item : {"sda1", "sda2", "sda3"}) {
      bodies.push_back(R"({"serverid":")" + agent.serverId() + R"(","type":"partition","item":"/mnt/)" + item +
                       R"(","value":"95","email":"ops@example.com"})");
    }
    c.plant(agent, bodies);
    planted.push_back(bodies);
    processes.push_back(agent.start());
  }
  auto client = rpc::RpcClient::connect(endpointOf(env_));
  ASSERT_TRUE(client) << client.error().text;
  client_.emplace(std::move(*client));
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(processes[i].waitForLog(" [*] Awaiting requests", 40s)) << cases[i].name << processes[i].stderrText();
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(startBackup(*agents[i]), "") << cases[i].name;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    AgentSandbox& agent = *agents[i];
    SCOPED_TRACE(c.name);
    // Events that arrived before the new run's: exactly what the file held before the cut or
    // the damage (they were published before the start's request could be served, or after).
    std::vector<std::string> before;
    for (;;) {
      auto event = tap.next(agent.serverId(), 60s);
      ASSERT_TRUE(event) << processes[i].stderrText();
      if (std::regex_match(event->body, kLinkRequest)) break;
      before.push_back(event->body);
    }
    EXPECT_EQ(before, std::vector<std::string>(planted[i].begin(), planted[i].begin() + c.sent));
    EXPECT_NE(processes[i].stderrText().find(c.logged), std::string::npos) << processes[i].stderrText();
    EXPECT_TRUE(processes[i].running()) << processes[i].stderrText();

    struct stat info {};
    ASSERT_EQ(::lstat(agent.box().path(kOutbox).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_TRUE(eventually([&] { return waitingIn(agent).empty(); }, 10s))
        << ::testing::PrintToString(waitingIn(agent));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(agent.box().path("/var/lib/quorvel"))) {
      if (entry.path().filename().string().starts_with("outbox.broken-")) aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
    if (std::string(c.name) == "link") {
      EXPECT_EQ(readFile(agent.box().path(target)), "the administrator's\n") << "the link was never followed";
      EXPECT_TRUE(std::filesystem::is_symlink(aside[0]));
    } else if (std::string(c.name) == "damaged") {
      auto kept = core::readOutbox(aside[0]);
      ASSERT_TRUE(kept) << kept.error().text;
      EXPECT_TRUE(kept->damage.starts_with("record check failed at byte ")) << "kept as it was: " << kept->damage;
    }
  }
}

}  // namespace
}  // namespace quorvel::test
