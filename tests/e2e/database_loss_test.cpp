// The agent with a PBX database that does not answer, stopped or frozen: it comes up all the
// same, answers requests, and its watcher reports. When the watcher pings and when it goes quiet
// again is tested on a test clock beside the watcher itself.
//
// Labelled exclusive: it stops and freezes the harness's database, which no other test may use
// meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Takes the database away for its lifetime, by one services.sh command, and brings it back by
// another, also when the test fails half-way.
class DatabaseOutage {
 public:
  DatabaseOutage(const HarnessEnv& env, const char* take, const char* restore) : env_(env), restore_(restore) {
    taken_ = env_.runServices(take).has_value();
  }
  ~DatabaseOutage() { end(); }
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;

  bool taken() const { return taken_; }
  void end() {
    if (taken_) {
      EXPECT_TRUE(env_.runServices(restore_)) << restore_;
    }
    taken_ = false;
  }

 private:
  const HarnessEnv& env_;
  const char* restore_;
  bool taken_ = false;
};

class DatabaseLoss : public AgentTest {};

// The Unix time of a dated log line ("YYYY/MM/DD HH:MM:SS ..." in local time), -1 when it has none.
std::time_t lineTime(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line);
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  if (in.fail()) return -1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(DatabaseLoss, AgentAnswersAndReportsWhileTheDatabaseIsGone) {
  struct Case {
    const char* why;
    const char* take;
    const char* restore;
    bool beforeStart;  // taken away before the agent starts, else once it awaits requests
  } cases[] = {
      {"stopped before start-up: every connection is refused", "stop-mysql", "start-mysql", true},
      // Start-up has left open connections in the pool by then; a frozen server accepts and
      // buffers but never answers, so only the connection's read limit ends a query on them.
      {"frozen while the agent serves", "freeze-mysql", "thaw-mysql", false},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag() + "-" + c.take);
    std::optional<DatabaseOutage> outage;
    if (c.beforeStart) outage.emplace(env_, c.take, c.restore);
    ASSERT_NO_FATAL_FAILURE(startAgent(agent));
    if (!c.beforeStart) outage.emplace(env_, c.take, c.restore);
    ASSERT_TRUE(outage->taken()) << c.why;

    std::string config = ask("getalertconfig");
    EXPECT_EQ(config.rfind(R"({"email":)", 0), 0u) << c.why << ": " << config;
    EXPECT_TRUE(process_->waitForLog(" [!] MySQL ping failed: ", 25s)) << c.why << "\n" << process_->stderrText();
    outage->end();
    EXPECT_TRUE(process_->running()) << c.why;
    for (const auto& secret : secretsOf(env_, agent)) {
      EXPECT_EQ(process_->stderrText().find(secret), std::string::npos) << "a secret reached the log";
    }
  }
}

// With the database gone, a cycle's route checks cost one failed statement and one failed
// connection, not one per route: the cycle's first route is logged with its failure, the others
// are left for the next cycle, and the cycle ends within its bound. A cycle starts 30 s after the
// end of the one before, so two cycles' last lines are 30 s plus the second one's length apart.
TEST_F(DatabaseLoss, AlarmCycleWithoutTheDatabaseEndsWithinItsBound) {
  struct Case {
    const char* why;
    const char* take;
    const char* restore;
    int bound;  // seconds a cycle may take
  } cases[] = {
      // Refused connections and a pooled connection the server closed fail at once.
      {"stopped", "stop-mysql", "start-mysql", 2},
      // A pooled connection's statement waits out the read limit (10 s), a new connection the
      // connect limit (10 s).
      {"frozen", "freeze-mysql", "thaw-mysql", 22},
  };
  std::string days;
  for (int day = 1; day <= 7; ++day) {
    days += std::string(day > 1 ? "," : "") + R"({"day":)" + std::to_string(day) + R"(,"start":0,"end":1439})";
  }
  std::string routes;
  for (const char* name : {"e2e-lost-a", "e2e-lost-b", "e2e-lost-c"}) {
    routes += std::string(routes.empty() ? "" : ",") + R"({"route":")" + name +
              R"(","open_threshold":1,"closed_threshold":1,"last_minutes":60,"block":0,"enabled":true})";
  }
  const std::string document = R"({"email":"","Partitions":[],"Processes":[],"Routes":[)" + routes +
                               R"(],"OpenHours":[)" + days + R"(],"weblogin":false})";
  const std::string summary = "[!] Route guard: the database failed: 2 route(s) left for the next cycle";

  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag() + "-" + c.take);
    ASSERT_NO_FATAL_FAILURE(startAgent(agent));
    ASSERT_EQ(ask("putalertconfig " + base64Encode(document)), "ok") << c.why;
    DatabaseOutage outage(env_, c.take, c.restore);
    ASSERT_TRUE(outage.taken()) << c.why;
    ASSERT_TRUE(process_->waitForLog(summary, std::chrono::seconds(2 * (30 + c.bound) + 10), 2))
        << c.why << "\n" << process_->stderrText();
    outage.end();

    // Each cycle: one route line, then the summary.
    const std::vector<std::string> lines = linesOf(process_->stderrText());
    std::vector<std::time_t> ends;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(summary) == std::string::npos) continue;
      ends.push_back(lineTime(lines[i]));
      ASSERT_GT(i, 0u);
      EXPECT_NE(lines[i - 1].find("[!] Route e2e-lost-a: "), std::string::npos) << c.why << ": " << lines[i - 1];
      EXPECT_TRUE(i < 2 || lines[i - 2].find("[!] Route e2e-lost-") == std::string::npos)
          << c.why << ": one route tried: " << lines[i - 2];
    }
    ASSERT_GE(ends.size(), 2u);
    const std::time_t took = ends[1] - ends[0] - 30;
    std::cout << c.why << ": the second cycle took about " << took << " s (" << lines.size() << " log lines)\n";
    EXPECT_LE(took, c.bound) << c.why << "\n" << process_->stderrText();
    EXPECT_EQ(process_->stderrText().find("checkAlarms: run took"), std::string::npos) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::test
