// Losing the broker ends the agent with status 1 after "connection closed <nil>": a broker
// that goes silent (frozen, so no FIN and no RST ever comes) and a broker that stops.
// Labelled broker-stop: the run starts the broker again after this suite.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/notify_socket.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

pid_t brokerPid(const HarnessEnv& env) {
  std::ifstream in(env.state + "/rabbitmq/beam.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Both cases in one test, in this order: the frozen broker must be thawed before it can be
// stopped.
TEST(BrokerLoss, SilentThenStoppedBrokerEndsTheAgent) {
  auto loaded = HarnessEnv::load();
  if (!loaded) GTEST_SKIP() << loaded.error().text;
  const HarnessEnv& env = *loaded;

  {
    pid_t beam = brokerPid(env);
    ASSERT_GT(beam, 0) << "no broker PID in " << env.state;
    AgentSandbox agent(env, "silent");
    auto process = agent.start();
    ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 40s)) << process.stderrText();
    ASSERT_EQ(::kill(beam, SIGSTOP), 0);
    auto status = process.waitExit(40s);
    ::kill(beam, SIGCONT);
    ASSERT_TRUE(status.has_value()) << "the agent did not notice a silent broker";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(process.countLog("connection closed <nil>\n"), 1) << process.stderrText();
  }

  // Under systemd the service manager hears why, before the agent ends.
  AgentSandbox agent(env, "stopped");
  NotifySocket notify((agent.box().dir() / "notify").string());
  auto process = agent.box().start({"/usr/sbin/quorvel-network-agent"}, {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 60s)) << process.stderrText();
  ASSERT_TRUE(env.runServices("stop-broker"));
  auto status = process.waitExit(30s);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the broker stopped";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(process.countLog("connection closed <nil>\n"), 1) << process.stderrText();
  std::optional<std::string> last;
  for (int i = 0; i < 5; ++i) {  // connecting, READY=1, serving, lost
    auto message = notify.receive(1s);
    if (!message) break;
    last = message;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->starts_with("STATUS=Broker connection lost: ")) << *last << "\n" << process.stderrText();
}

}  // namespace
}  // namespace quorvel::test
