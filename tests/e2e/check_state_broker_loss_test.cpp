// A watched process that stops while the agent restarts after a loss of the broker raises
// exactly one "down" once the agent is back: the broker stops, the agent ends with status 1,
// the process stops, the broker starts again, and the agent is started again 10 s after each
// end, as its unit (Restart=always, RestartSec=10s) does, until it serves.
// Labelled broker-stop: the run starts the broker again after this suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/check_state_support.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartSec = 10s;
constexpr int kMaxStarts = 8;  // 80 s of restarts at most

class CheckStateBrokerLoss : public AgentTest {
 protected:
  // Starts the agent again as the unit does: kRestartSec after it ended, and again after each
  // start that ends before it serves (a broker still booting). True once it serves.
  bool restartAsTheUnitDoes(AgentSandbox& agent, std::chrono::steady_clock::time_point ended) {
    for (int start = 0; start < kMaxStarts; ++start) {
      std::this_thread::sleep_until(ended + kRestartSec);
      process_.reset();
      process_.emplace(agent.box().start({"/usr/sbin/quorvel-network-agent"}));
      if (process_->waitForLog(" [*] Awaiting requests", 40s)) return true;
      ended = std::chrono::steady_clock::now();
      (void)process_->waitExit(1s);
    }
    return false;
  }
};

TEST_F(CheckStateBrokerLoss, ProcessStoppedDuringTheRestartRaisesOneDown) {
  // Another suite of this label may have left the broker stopped; starting a running one does nothing.
  ASSERT_TRUE(env_.runServices("start-broker"));
  AgentSandbox agent(env_, tag());
  TempDir scratch;
  const std::string name = "qvbl" + std::to_string(::getpid() % 100000);
  NamedProcess watched(scratch.file(name));
  ASSERT_TRUE(watched.running());
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  const std::string document = R"({"email":"ops@example.com","Processes":[{"process":")" + name +
                               R"(","enabled":true}],"weblogin":false})";
  ASSERT_EQ(ask("putalertconfig " + base64Encode(document)), "ok");
  auto running = [&](int state) {
    return [=](const alarms::CheckState& s) { return s.processes.count(name) != 0 && s.processes.at(name) == state; };
  };
  ASSERT_TRUE(waitForCheckState(agent.box(), running(1), 45s)) << "the first cycle saw it running\n"
                                                               << process_->stderrText();

  // The broker goes; the agent ends as it does on every loss.
  ASSERT_TRUE(env_.runServices("stop-broker"));
  auto status = process_->waitExit(30s);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the broker stopped";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(process_->countLog("connection closed <nil>\n"), 1) << process_->stderrText();
  client_.reset();

  // While it is down the process stops; then the broker comes back.
  watched.stop();
  ASSERT_TRUE(env_.runServices("start-broker"));
  auto client = rpc::RpcClient::connect(endpointOf(env_));
  ASSERT_TRUE(client) << client.error().text;
  client_.emplace(std::move(*client));
  ASSERT_TRUE(client_->listenForEvents());

  ASSERT_TRUE(restartAsTheUnitDoes(agent, ended)) << process_->stderrText();
  const std::string down = R"({"serverid":")" + agent.serverId() + R"(","type":"proc","item":")" + name +
                           R"(","value":"down","email":"ops@example.com"})";
  auto first = nextOwnEvent(45s);
  EXPECT_EQ(first.value_or("<none>"), down) << process_->stderrText();
  ASSERT_TRUE(waitForCheckState(agent.box(), running(0), 5s));
  auto next = nextOwnEvent(35s);
  EXPECT_FALSE(next) << "exactly one: " << next.value_or("");
}

}  // namespace
}  // namespace quorvel::test
