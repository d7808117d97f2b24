// The agent with a PBX database that does not answer, stopped or frozen: it comes up all the
// same, answers requests, and its watcher reports. When the watcher pings and when it goes quiet
// again is tested on a test clock beside the watcher itself.
//
// Labelled exclusive: it stops and freezes the harness's database, which no other test may use
// meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace quorvel::test
