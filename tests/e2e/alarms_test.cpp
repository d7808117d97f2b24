// The alarm cycle of a sandboxed agent against the real broker and database, with the Asterisk
// stand-in at /usr/sbin/asterisk. One agent serves every case: a first cycle with nothing new
// publishes nothing; a second one, after a partition filled up, a login, a new burst of calls and
// a stopped process, publishes exactly those alarms in the cycle's order and blocks the route's
// trunks; killed during that block and started again, the agent puts the limits back when the
// block ends. Another agent starts with restorations already due and an Asterisk slow to
// answer: it serves first and restores after. The checks' finer rules are unit tests
// (tests/agent/alarms).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alarms/trunk_blocks.h"
#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/control_support.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFixtures = "/usr/share/quorvel-test/asterisk";  // the stand-in's default
constexpr const char* kLow = "/var/lib/quorvel-e2e/low";
constexpr const char* kHigh = "/var/lib/quorvel-e2e/high";
constexpr const char* kBlocks = "/var/lib/quorvel/trunk-blocks.json";

// The stand-in's global variables as NAME=VALUE lines in name order (it keeps them in the order set).
std::string globalsIn(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

bool writePages(const std::string& path, std::size_t pages) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data(pages * 4096, 'd');
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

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

class AlarmsE2e : public AgentTest {
 protected:
  void TearDown() override {
    if (env_.mysqlPort == 0) return;
    (void)env_.runMysql(
        "DELETE FROM asterisk.outbound_route_patterns WHERE match_pattern_prefix='4848';"
        "DELETE FROM asterisk.outbound_route_trunks WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name='e2e-guard');"
        "DELETE FROM asterisk.outbound_routes WHERE name='e2e-guard';"
        "DELETE FROM asteriskcdrdb.cdr WHERE dst LIKE '4848%';"
        "DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name IN ('e2e-crawl', 'e2e-fraud'));"
        "DELETE FROM asterisk.outbound_route_trunks WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name IN ('e2e-crawl', 'e2e-fraud'));"
        "DELETE FROM asterisk.outbound_routes WHERE name IN ('e2e-crawl', 'e2e-fraud');"
        "DELETE FROM asteriskcdrdb.cdr WHERE dst LIKE '51111%' OR dst LIKE '4949%';");
  }
  void sql(const std::string& text) {
    auto out = env_.runMysql(text);
    ASSERT_TRUE(out && out->status == 0) << text << "\n" << (out ? out->err : out.error().text);
  }
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(process_->pid()) + "/root" + path;
  }
  // The Asterisk stand-in at the CLI's path, with its samples.
  static void installAsterisk(AgentSandbox& agent) {
    agent.box().install(QUORVEL_TEST_STANDINS "/asterisk", "/usr/sbin/asterisk");
    for (const auto& sample : std::filesystem::directory_iterator(QUORVEL_TEST_FIXTURES "/asterisk")) {
      agent.box().put(std::string(kFixtures) + "/" + sample.path().filename().string(), readFile(sample.path()));
    }
  }
};

// The log line that holds `needle`, whole; empty when none does.
std::string lineWith(const std::string& log, std::string_view needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

// Unix seconds as the local stamp the agent's log writes, "YYYY/MM/DD HH:MM:SS".
std::string localStamp(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST_F(AlarmsE2e, CyclesPublishTheirAlarmsAndBlocksOutliveTheAgent) {
  TearDown();  // what an interrupted earlier run left
  sql("INSERT INTO asterisk.outbound_routes (name) VALUES ('e2e-guard');"
      "INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
      "SELECT route_id, '4848', 'XX' FROM asterisk.outbound_routes WHERE name='e2e-guard';"
      "INSERT IGNORE INTO asterisk.trunks (trunkid, tech, channelid) VALUES (12, 'sip', 'guard-12');"
      "INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) "
      "SELECT route_id, 2, 0 FROM asterisk.outbound_routes WHERE name='e2e-guard';"
      "INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) "
      "SELECT route_id, 12, 1 FROM asterisk.outbound_routes WHERE name='e2e-guard';");

  AgentSandbox agent(env_, tag());
  installAsterisk(agent);
  agent.box().put("/var/log/quorvel/audit.log", readFile(QUORVEL_TEST_FIXTURES "/audit.log"));
  agent.box().addTmpfs(kLow, "size=4000k");   // 1000 pages
  agent.box().addTmpfs(kHigh, "size=4000k");
  agent.box().install(QUORVEL_CTL_BIN, kCtlPath);
  TempDir scratch;
  const std::string processName = "qvsl" + std::to_string(::getpid() % 100000);
  NamedSleeper sleeper(scratch.file(processName));
  ASSERT_TRUE(sleeper.running());

  // Standard error as the journal's stream: the log's lines carry the priorities the journal keeps.
  const std::map<std::string, std::string> journal{{"JOURNAL_STREAM", kJournalStreamIsStderr}};
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {}, journal));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->listenForEvents());
  const std::string id = agent.serverId();
  ASSERT_TRUE(writePages(inside(kLow) + "/data", 904)) << "90.4 %";
  ASSERT_TRUE(writePages(inside(kHigh) + "/data", 500));
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(inside(kLow).c_str(), &fs), 0);
  ASSERT_EQ(fs.f_blocks - fs.f_bfree, 904u) << "tmpfs counts the file's pages and nothing else";

  const std::string document =
      R"({"email":"ops@example.com","Partitions":[{"mount":")" + std::string(kLow) +
      R"(","alarm_threshold":90},{"mount":")" + kHigh + R"(","alarm_threshold":90}],)"
      R"("Processes":[{"process":")" + processName + R"(","enabled":true}],)"
      R"("Routes":[{"route":"e2e-guard","open_threshold":1,"closed_threshold":0,"last_minutes":2880,"block":2,"enabled":true}],)"
      R"("OpenHours":[{"day":1,"start":0,"end":1439},{"day":2,"start":0,"end":1439},{"day":3,"start":0,"end":1439},)"
      R"({"day":4,"start":0,"end":1439},{"day":5,"start":0,"end":1439},{"day":6,"start":0,"end":1439},)"
      R"({"day":7,"start":0,"end":1439}],"weblogin":true})";
  ASSERT_EQ(ask("putalertconfig " + base64Encode(document)), "ok");

  // The first cycle, about 30 s after start-up, only takes first observations.
  auto quiet = nextOwnEvent(std::chrono::duration_cast<std::chrono::milliseconds>(started + 42s - std::chrono::steady_clock::now()));
  EXPECT_FALSE(quiet) << "a quiet cycle publishes nothing: " << quiet.value_or("");

  // Between the cycles: a partition fills up, someone logs in, calls go out, the process stops.
  ASSERT_TRUE(writePages(inside(kHigh) + "/data", 905)) << "90.5 %";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);  // "Dec  6": the padded day would not read
  std::string day = stamp;
  if (day[4] == ' ') day.erase(4, 1);
  std::ofstream(agent.box().path("/var/log/quorvel/audit.log"), std::ios::app)
      << "[" << day << "] LOGIN carol: Web Interface login successful. Accepted request for carol from 10.1.2.3.\n";
  sql("INSERT INTO asteriskcdrdb.cdr (calldate, dst) VALUES (DATE(now()) - INTERVAL 12 HOUR, '484801'),"
      "(DATE(now()) - INTERVAL 12 HOUR, '484802');");
  sleeper.stop();

  std::vector<std::string> events;
  while (events.size() < 4) {
    auto event = nextOwnEvent(40s);
    ASSERT_TRUE(event) << "after " << events.size() << " events\n" << process_->stderrText();
    events.push_back(*event);
  }
  const std::string year = std::to_string(local.tm_year + 1900);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"serverid":")" + id + R"(","type":"partition","item":")" + kHigh +
                            R"(","value":"91","email":"ops@example.com"})",
                        R"({"serverid":")" + id + R"(","type":"login","item":"carol","value":")" + year + " " + day +
                            R"(,carol,10.1.2.3.","email":"ops@example.com"})",
                        R"({"serverid":")" + id +
                            R"(","type":"traffic","item":"e2e-guard","value":"2,2880,open","email":"ops@example.com"})",
                        R"({"serverid":")" + id + R"(","type":"proc","item":")" + processName +
                            R"(","value":"down","email":"ops@example.com"})"}));

  const std::string asterisk = std::string(kFixtures);
  EXPECT_EQ(globalsIn(agent.box().path(asterisk + "/globals.state")), "OUTMAXCHANS_12=0\nOUTMAXCHANS_2=0\n");
  auto blocks = alarms::decodeTrunkBlocks(readFile(agent.box().path(kBlocks)));
  ASSERT_TRUE(blocks) << readFile(agent.box().path(kBlocks));
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].value, "10");
  EXPECT_EQ((*blocks)[1].value, "4");

  // The host's log says what it told the service and what it blocked, why and until when.
  const std::string told = process_->stderrText();
  for (const std::string& alarm :
       {" [!] Alarm raised: type partition, item " + std::string(kHigh) + ", value 91",
        " [!] Alarm raised: type login, item carol, value " + year + " " + day + ",carol,10.1.2.3.",
        std::string(" [!] Alarm raised: type traffic, item e2e-guard, value 2,2880,open"),
        " [!] Alarm raised: type proc, item " + processName + ", value down"}) {
    const std::string line = lineWith(told, alarm);
    EXPECT_TRUE(line.starts_with("<4>") && line.ends_with(alarm)) << alarm << "\n" << told;
  }
  const std::string blockLine =
      " [!] Route e2e-guard blocked after 2 call(s) inside office hours (threshold 1) in the last 2880 minutes; "
      "trunk(s) 2 (provider-b), 12 held at 0 until " + localStamp((*blocks)[0].due);
  const std::string line = lineWith(told, " [!] Route e2e-guard blocked");
  EXPECT_TRUE(line.starts_with("<4>") && line.ends_with(blockLine)) << line << "\n" << told;
  EXPECT_LT(told.find(" [*] Disabling trunk 12\n"), told.find(blockLine)) << told;
  EXPECT_LT(told.find(blockLine), told.find(" [!] Alarm raised: type traffic"))
      << "the block during the check, the alarm when it is published";

  // What quorvelctl shows the administrator of the guard's block, from the running agent: each
  // trunk with its name, the route that caused it, the limit that comes back, since and until.
  const CtlOutcome listed = ctlInside(process_->pid(), {"blocks", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto rows = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == blocks->size()) << listed.out;
  for (std::size_t b = 0; b < blocks->size(); ++b) {
    const alarms::TrunkBlock& block = (*blocks)[b];
    EXPECT_EQ(rows[b]["trunk"], block.trunk) << listed.out;
    EXPECT_EQ(rows[b]["route"], "e2e-guard") << listed.out;
    EXPECT_EQ(rows[b]["limit"], block.value) << listed.out;
    EXPECT_EQ(rows[b]["since"], block.since) << listed.out;
    EXPECT_EQ(rows[b]["until"], block.due) << listed.out;
    if (block.trunk == "2") {
      EXPECT_EQ(rows[b]["trunk_name"], "provider-b") << listed.out;
    }
  }

  // Killed during the block. Until it ends, a new start keeps the route alone; the block is made
  // to end a few seconds after the start, and the limits come back then.
  process_->kill();
  sql("DELETE FROM asteriskcdrdb.cdr WHERE dst LIKE '4848%';");  // no new burst after the block
  const auto end = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 15;
  for (auto& b : *blocks) b.due = b.routeUntil = end;
  agent.box().put(kBlocks, alarms::encodeTrunkBlocks(*blocks), 0600);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {}, journal));
  EXPECT_EQ(globalsIn(agent.box().path(asterisk + "/globals.state")), "OUTMAXCHANS_12=0\nOUTMAXCHANS_2=0\n")
      << "not yet due";
  ASSERT_TRUE(process_->waitForLog(" [=] -- Global variable 'OUTMAXCHANS_12' set to '4'", 30s)) << process_->stderrText();
  ASSERT_TRUE(process_->waitForLog(" [=] -- Global variable 'OUTMAXCHANS_2' set to '10'", 5s)) << process_->stderrText();
  EXPECT_EQ(globalsIn(agent.box().path(asterisk + "/globals.state")), "OUTMAXCHANS_12=4\nOUTMAXCHANS_2=10\n");
  // The entry goes once the limit is back, a moment after the command.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (readFile(agent.box().path(kBlocks)) != alarms::encodeTrunkBlocks({}) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readFile(agent.box().path(kBlocks)), alarms::encodeTrunkBlocks({}));
  const std::string restored = process_->stderrText();
  for (const auto& [trunk, value] : {std::pair("2", "10"), std::pair("12", "4")}) {
    const std::string text = std::string(" [*] Trunk ") + trunk + " restored: limit \"" + value +
                             "\" put back at the end of the block of route e2e-guard";
    const std::string back = lineWith(restored, text);
    EXPECT_TRUE(back.starts_with("<5>") && back.ends_with(text)) << text << "\n" << restored;
  }
  EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(), end);
}

// Blocks that ended while the agent was down are restored by the scheduler once the agent
// serves, not during start-up: with a PBX that is slow to answer, each restoration costs the
// CLI's time, and enough of them would outlast the service manager's start timeout.
TEST_F(AlarmsE2e, DueRestorationsWaitUntilTheAgentServes) {
  AgentSandbox agent(env_, tag());
  installAsterisk(agent);
  const std::string asterisk = kFixtures;
  agent.box().put(asterisk + "/globals.state", "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\n");
  agent.box().put(asterisk + "/HANG", "2");  // every CLI run answers 2 s late
  const std::int64_t past =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
  agent.box().put(kBlocks,
                  alarms::encodeTrunkBlocks({{"2", "10", past, "e2e-startup", past}, {"12", "4", past, "e2e-startup", past}}),
                  0600);

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  ASSERT_TRUE(process_->waitForLog(" [=] -- Global variable 'OUTMAXCHANS_12' set to '4'", 60s)) << process_->stderrText();
  const std::string log = process_->stderrText();
  const std::size_t ready = log.find(" [*] Awaiting requests");
  const std::size_t restoring = log.find(" [*] Re enabling trunk ");
  ASSERT_NE(restoring, std::string::npos) << log;
  EXPECT_LT(ready, restoring) << "restored after the agent started serving:\n" << log;
  EXPECT_EQ(globalsIn(agent.box().path(asterisk + "/globals.state")), "OUTMAXCHANS_12=4\nOUTMAXCHANS_2=10\n");
}

// The PBX database's view of the agent's count statements: the longest any of them was seen
// running, sampled a few times a second until the sampler ends.
class CountWatch {
 public:
  explicit CountWatch(const HarnessEnv& env)
      : thread_([this, env](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto out = env.runMysql(
                "SELECT COALESCE(MAX(TIME_MS),0) FROM information_schema.PROCESSLIST WHERE ID<>CONNECTION_ID() "
                "AND INFO LIKE '%FROM asteriskcdrdb.cdr WHERE calldate>=%'");
            if (out && out->status == 0) {
              const double ms = std::atof(out->out.c_str());
              std::lock_guard lock(mutex_);
              longest_ = std::max(longest_, ms);
              ++samples_;
            }
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  // Ends the sampling; the longest time seen in milliseconds, and how many samples were taken.
  std::pair<double, int> end() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    return {longest_, samples_};
  }

 private:
  std::mutex mutex_;
  double longest_ = 0;
  int samples_ = 0;
  std::jthread thread_;
};

// A first route whose count outlasts the agent's 10 s read limit every cycle (its prefix repeats
// a group, and 400 dialled numbers take the expression to its match limit, about 40 s for the
// whole count) beside a second route whose calls cross its threshold: the second one's alarm
// comes within three cycles and its trunks are blocked, and the database never runs one of the
// agent's counts past the limit.
TEST_F(AlarmsE2e, ACrawlingRouteBlindsNoOtherRoute) {
  TearDown();
  sql("INSERT INTO asterisk.outbound_routes (name) VALUES ('e2e-crawl'), ('e2e-fraud');"
      "INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
      "SELECT route_id, '5(1+)+', 'X' FROM asterisk.outbound_routes WHERE name='e2e-crawl';"
      "INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
      "SELECT route_id, '4949', 'XX' FROM asterisk.outbound_routes WHERE name='e2e-fraud';"
      "INSERT IGNORE INTO asterisk.trunks (trunkid, tech, channelid) VALUES (12, 'sip', 'guard-12');"
      "INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) "
      "SELECT route_id, 2, 0 FROM asterisk.outbound_routes WHERE name='e2e-fraud';"
      "INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) "
      "SELECT route_id, 12, 1 FROM asterisk.outbound_routes WHERE name='e2e-fraud';"
      "INSERT INTO asteriskcdrdb.cdr (calldate, dst) SELECT now() - INTERVAL 1 HOUR, "
      "CONCAT('5', REPEAT('1', 75), 'x', LPAD(seq, 3, '0')) FROM asteriskcdrdb.seq_1_to_400;"
      "INSERT INTO asteriskcdrdb.cdr (calldate, dst) VALUES (DATE(now()) - INTERVAL 12 HOUR, '494901'),"
      "(DATE(now()) - INTERVAL 12 HOUR, '494902');");

  AgentSandbox agent(env_, tag());
  installAsterisk(agent);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {"-debug"}));
  ASSERT_TRUE(client_->listenForEvents());
  const std::string id = agent.serverId();
  std::string days;
  for (int day = 1; day <= 7; ++day) {
    days += std::string(day > 1 ? "," : "") + R"({"day":)" + std::to_string(day) + R"(,"start":0,"end":1439})";
  }
  const std::string document =
      R"({"email":"ops@example.com","Partitions":[],"Processes":[],"Routes":[)"
      R"({"route":"e2e-crawl","open_threshold":1,"closed_threshold":1,"last_minutes":2880,"block":2,"enabled":true},)"
      R"({"route":"e2e-fraud","open_threshold":1,"closed_threshold":0,"last_minutes":2880,"block":2,"enabled":true}],)"
      R"("OpenHours":[)" + days + R"(],"weblogin":false})";
  CountWatch watch(env_);
  ASSERT_EQ(ask("putalertconfig " + base64Encode(document)), "ok");
  const auto put = std::chrono::steady_clock::now();

  auto event = nextOwnEvent(3 * 30s + 10s);
  ASSERT_TRUE(event) << process_->stderrText();
  EXPECT_EQ(*event, R"({"serverid":")" + id +
                        R"(","type":"traffic","item":"e2e-fraud","value":"2,2880,open","email":"ops@example.com"})");
  const auto alarmAfter = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - put);
  const std::string asterisk = kFixtures;
  EXPECT_EQ(globalsIn(agent.box().path(asterisk + "/globals.state")), "OUTMAXCHANS_12=0\nOUTMAXCHANS_2=0\n");
  auto blocks = alarms::decodeTrunkBlocks(readFile(agent.box().path(kBlocks)));
  ASSERT_TRUE(blocks && blocks->size() == 2u) << readFile(agent.box().path(kBlocks));
  EXPECT_EQ((*blocks)[0].route, "e2e-fraud");

  // Another whole cycle, the crawling route alone (the other is blocked), still under watch: -debug
  // traces each count as it starts, two in the first cycle that alarmed, one in each after.
  const std::string failed =
      " [!] Route e2e-crawl not examined: count query: Error 1969: Query execution was interrupted "
      "(max_statement_time exceeded)";
  ASSERT_TRUE(process_->waitForLog(failed, 5s)) << process_->stderrText();
  const char* trace = " [*] SELECT COALESCE(SUM(CASE WHEN";
  ASSERT_TRUE(process_->waitForLog(trace, 70s, 4)) << process_->stderrText();
  // Killed in the middle of a count: the server ends that one too, at its statement limit.
  process_->kill();
  const std::string all = process_->stderrText();
  std::this_thread::sleep_for(10s);
  const auto [longest, samples] = watch.end();
  std::cout << "alarm " << alarmAfter.count() << " s after the configuration; longest count seen " << longest
            << " ms in " << samples << " samples\n";
  EXPECT_GT(longest, 5000) << "the watch saw the crawling count run";
  EXPECT_LT(longest, 10000) << "no count of the agent runs past the agent's read limit";
  std::size_t logged = 0;
  for (std::size_t at = all.find(failed); at != std::string::npos; at = all.find(failed, at + 1)) ++logged;
  EXPECT_EQ(logged, 1u) << "logged once an hour while it keeps failing:\n" << all;
  EXPECT_EQ(all.find("left for the next cycle"), std::string::npos) << all;

  auto running = env_.runMysql(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID<>CONNECTION_ID() "
      "AND INFO LIKE '%FROM asteriskcdrdb.cdr WHERE calldate>=%'");
  ASSERT_TRUE(running && running->status == 0);
  EXPECT_EQ(running->out, "0\n") << "nothing of the agent's left running once its limit is past";
}

}  // namespace
}  // namespace quorvel::test
