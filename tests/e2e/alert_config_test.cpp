// The alert configuration of a sandboxed agent against the real broker and database: the file a
// first start writes, the four configuration requests through the broker, and a save that meets
// a full file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/stats/disk_usage.h"
#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Checks one configuration through three views: the JSON file the agent saves, its replies to
// requests, and text the tests build from the mount table and the PBX database. Mounts, files and
// settings go into an AgentSandbox before its agent starts; requests then go through ask(), and
// process_ gives the PID, the log and the means to kill it. Many comparisons are on raw text, so
// key order and spacing count as much as values. The broker-failure test keeps its own process,
// since it expects that agent to exit.
constexpr const char* kConfFile = "/etc/quorvel_network_agent.json.conf";
// Compared verbatim, both as a whole reply and as a piece of the file, so a changed key order or
// an added space fails the tests.
constexpr const char* kDefaultBackup =
    R"({"enabled":false,"dayofweek":1,"minuteofday":60,"components":"as_db,as_config_files,as_sounds,as_dahdi,as_mohmp3"})";

// A JSON text value; the names used here hold nothing that needs escaping.
std::string jsonText(const std::string& text) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A bad name marks the test failed and is still returned unescaped.
  EXPECT_EQ(text.find_first_of("\"\\"), std::string::npos) << text;
  return "\"" + text + "\"";
}

// The path helpers go through /proc/<pid>/root, which shows the file system as that process sees
// it, including tmpfs mounts of its own namespace. They need a started process_, and a path built
// from one PID is of no use after a restart.
class AlertConfigE2e : public AgentTest {
 protected:
  // A path as the agent sees it inside its namespace.
  std::string inside(const std::string& path) const { return "/proc/" + std::to_string(process_->pid()) + "/root" + path; }

  // The partitions the agent's namespace shows, by the partition-list rule.
  std::vector<std::string> partitionsOfAgent() const {
    auto mounts = stats::Mounts("/proc/" + std::to_string(process_->pid()) + "/mounts");
    EXPECT_TRUE(mounts) << mounts.error().text;
    // An unreadable mount table gives an empty list, and the caller's search for /boot then stops
    // the test.
    return mounts ? stats::partitionList(*mounts) : std::vector<std::string>{};
  }

  // Route names of the PBX database in row order.
  std::vector<std::string> outboundRoutes() const {
    auto out = env_.runMysql("SELECT name FROM asterisk.outbound_routes");
    // The error text exists only when the command gave no result; otherwise the client's stderr
    // explains a non-zero status.
    EXPECT_TRUE(out && out->status == 0) << (out ? out->err : out.error().text);
    std::vector<std::string> names;
    if (!out) return names;
    std::string text = out->out;
    // A final newline adds no empty name: for "a\nb\n" start goes 0, 2, 4, and 4 is the size, so
    // the loop ends with a and b. A last line without a newline is kept too.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }

  // The email is pasted into the SQL text, so it must not contain a single quote. Call it before
  // startAgent, so that the first document can pick the address up.
  void putRegisteredEmail(AgentSandbox& agent, const std::string& email) {
    TempDir dir;
    std::string db = dir.file("register.db");
    auto made = runCommand({"sqlite3", db, "CREATE TABLE register(email TEXT); INSERT INTO register VALUES('" + email + "');"});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().text);
    agent.box().put("/var/www/db/register.db", readFile(db), 0644);
  }
};

TEST_F(AlertConfigE2e, FirstStartWritesTheDocumentOfThisHost) {
  AgentSandbox agent(env_, tag());
  // Gives the partition list one entry known by name, which the search below relies on.
  agent.box().addTmpfs("/boot", "size=1m");
  putRegisteredEmail(agent, "admin@example.com");
  ASSERT_FALSE(std::filesystem::exists(kConfFile)) << "the machine itself must not have the file";
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));

  std::vector<std::string> partitions = partitionsOfAgent();
  ASSERT_NE(std::find(partitions.begin(), partitions.end(), "/boot"), partitions.end());
  std::vector<std::string> routes = outboundRoutes();
  ASSERT_FALSE(routes.empty()) << "the test database has outbound routes";

  // Built in the order the agent writes its keys. The std::string in each joined piece is needed
  // because two character pointers cannot be added.
  std::string want = R"({"email":"admin@example.com","Partitions":[)";
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    want += (i ? "," : "") + std::string(R"({"mount":)") + jsonText(partitions[i]) + R"(,"alarm_threshold":90})";
  }
  want += R"(],"Processes":[{"process":"asterisk","enabled":true}],"Routes":[)";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    want += (i ? "," : "") + std::string(R"({"route":)") + jsonText(routes[i]) +
            R"(,"open_threshold":0,"closed_threshold":0,"last_minutes":60,"block":0,"enabled":false})";
  }
  want += R"(],"OpenHours":[)";
  // Seven days, each from minute 0 to 1439, which is 24 * 60 - 1, the last minute of a day.
  for (int day = 1; day <= 7; ++day) {
    want += (day > 1 ? "," : "") + std::string(R"({"day":)") + std::to_string(day) + R"(,"start":0,"end":1439})";
  }
  want += R"(],"Backup":)" + std::string(kDefaultBackup) + R"(,"weblogin":false})";

  EXPECT_EQ(readFile(agent.box().path(kConfFile)), want) << "byte for byte";
  EXPECT_EQ(ask("getalertconfig"), want) << "nothing new since start-up";
  EXPECT_EQ(ask("getbackupconfig"), kDefaultBackup);
  // Read again after both requests to show that asking leaves the file as it was.
  EXPECT_EQ(readFile(agent.box().path(kConfFile)), want);
}

// The configuration is loaded and merged before the broker is tried.
TEST_F(AlertConfigE2e, FileIsWrittenEvenWhenTheBrokerCannotBeReached) {
  AgentSandbox agent(env_, tag());
  agent.setBrokerSettings(env_.brokerSettings() + "rabbit_password=wrong-password\n");
  auto process = agent.start();
  auto status = process.waitExit(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << process.stderrText();
  std::string written = readFile(agent.box().path(kConfFile));
  // An array here shows that the merge ran; without it the element would be null, as the
  // replacement test below shows.
  EXPECT_NE(written.find(R"("OpenHours":[{"day":1,"start":0,"end":1439})"), std::string::npos)
      << "defaults and merges are saved: " << written;
}

TEST_F(AlertConfigE2e, ConfigurationRequestsThroughTheBroker) {
  AgentSandbox agent(env_, tag());
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  const std::string conf = agent.box().path(kConfFile);
  std::string before = readFile(conf);

  // Refused backup settings change nothing.
  EXPECT_EQ(ask("putbackupconfig"), "") << "no field";
  EXPECT_EQ(ask("putbackupconfig not*base64"), "");
  // Valid base64 around broken JSON, so the refusal has to come from the JSON parser and not from
  // the decoder.
  EXPECT_EQ(ask("putbackupconfig " + base64Encode(R"({"enabled":true,)")), "") << "cut-off JSON";
  EXPECT_EQ(ask("getbackupconfig"), kDefaultBackup);
  EXPECT_EQ(readFile(conf), before);

  const std::string backup = R"({"enabled":true,"dayofweek":3,"minuteofday":120,"components":"as_db"})";
  EXPECT_EQ(ask("putbackupconfig " + base64Encode(backup)), "ok");
  EXPECT_EQ(ask("getbackupconfig"), backup);
  EXPECT_NE(readFile(conf).find(R"("Backup":)" + backup), std::string::npos) << readFile(conf);

  // A cut-off alert document is refused and the file keeps its content.
  const std::string alerts = R"({"EMAIL":"ops@example.com","partitions":[{"mount":"/","alarm_threshold":75}],)"
                             R"("Processes":[{"process":"asterisk","enabled":false}],)"
                             R"("Backup":{"enabled":false,"dayofweek":7,"minuteofday":0,"components":""},"weblogin":true})";
  // Taken anew because the accepted backup settings have changed the file since the first
  // snapshot.
  before = readFile(conf);
  // Dropping two characters cuts the closing brace and the last letter of true, so the text ends
  // in "weblogin":tru.
  EXPECT_EQ(ask("putalertconfig " + base64Encode(alerts.substr(0, alerts.size() - 2))), "");
  EXPECT_EQ(readFile(conf), before);

  // A whole one is taken without its backup element; office hours come back with the next report.
  EXPECT_EQ(ask("putalertconfig " + base64Encode(alerts)), "ok");
  // The document carried dayofweek 7 and enabled false, so a reply that still says 3 and true
  // shows its backup element was ignored.
  EXPECT_EQ(ask("getbackupconfig"), backup) << "putalertconfig never changes the backup";
  std::string saved = readFile(conf);
  // Read the file before getalertconfig: that request fills in the office hours and saves them,
  // after which the null is gone.
  EXPECT_NE(saved.find(R"("OpenHours":null)"), std::string::npos) << "no merge runs on replacement: " << saved;
  std::string report = ask("getalertconfig");
  // rfind with position 0 tests for a prefix. The document said EMAIL and partitions, so key names
  // are matched without regard to case and written back in the agent's own spelling.
  EXPECT_EQ(report.rfind(R"({"email":"ops@example.com","Partitions":[{"mount":"/","alarm_threshold":75})", 0), 0u)
      << report;
  EXPECT_NE(report.find(R"({"day":7,"start":0,"end":1439}],"Backup":)" + backup + R"(,"weblogin":true})"),
            std::string::npos)
      << report;
  EXPECT_EQ(readFile(conf), report);

  // The file is what the next start goes on from: the thresholds set by the service stay.
  process_->kill();
  // The same sandbox is started again, so its file is still there; a threshold of 75 must not fall
  // back to the default 90.
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(ask("getalertconfig"), report);
}

TEST_F(AlertConfigE2e, SaveOnAFullFileSystemKeepsThePreviousFile) {
  AgentSandbox agent(env_, tag());
  agent.box().addTmpfs("/var/lib/quorvel-conf", "size=8k");  // two pages: the file and its temporary copy
  agent.setBrokerSettings(env_.brokerSettings() + "conf_file=/var/lib/quorvel-conf/alerts.json\n");
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  // The tmpfs exists in the agent's namespace, so the path goes through its PID and can be built
  // only after the start.
  const std::string conf = inside("/var/lib/quorvel-conf/alerts.json");
  const std::string before = readFile(conf);
  ASSERT_NE(before.find(R"("Backup":)" + std::string(kDefaultBackup)), std::string::npos) << before;

  // Fill what is left of the file system.
  const std::string filler = inside("/var/lib/quorvel-conf/filler");
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    // Ends at the first write that fails for lack of room. The cap of 16 blocks, 64 KiB against a
    // file system of 8 KiB, merely bounds the loop.
    for (int i = 0; i < 16 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
  }

  const std::string backup = R"({"enabled":true,"dayofweek":5,"minuteofday":300,"components":"as_db"})";
  EXPECT_EQ(ask("putbackupconfig " + base64Encode(backup)), "ok") << "taken into memory all the same";
  EXPECT_EQ(readFile(conf), before) << "the previous file is whole";
  EXPECT_FALSE(std::filesystem::exists(conf + ".tmp")) << "no temporary file is left behind";
  // Exactly one error line: the failed save is reported, though the reply was "ok".
  EXPECT_EQ(process_->countLog("[!] Error: "), 1) << process_->stderrText();
  EXPECT_EQ(ask("getbackupconfig"), backup);

  std::filesystem::remove(filler);
  // Memory already holds these settings, so the save must happen even when the request changes
  // nothing.
  EXPECT_EQ(ask("putbackupconfig " + base64Encode(backup)), "ok");
  EXPECT_NE(readFile(conf).find(R"("Backup":)" + backup), std::string::npos) << "saved once there is room again";
}

}  // namespace
}  // namespace quorvel::test
