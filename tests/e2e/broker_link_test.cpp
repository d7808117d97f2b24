// How the agent lives with its broker link beyond a clean loss of the connection: an end of
// the request stream while the connection stays up ends it loudly (it could never be reached
// again), a publication that a slow link stretches over half a minute is progress and not
// loss, and a peer that freezes in the middle of a publication is still found out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/slow_relay.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string settingsForUser(const HarnessEnv& env, const std::string& user) {
  std::string settings = env.brokerSettings();
  const std::string line = "rabbit_user=" + env.brokerUser + "\n";
  settings.replace(settings.find(line), line.size(), "rabbit_user=" + user + "\n");
  return settings;
}

// The broker ends our request stream in the two ways it can while the connection stays up:
// it cancels the consumer (its queue was deleted) or it closes the channel (here because the
// account may not publish the reply; a reply over the broker's message size limit does the
// same). Both agents run side by side.
TEST(RequestStream, EveryEndIsLoggedAndEndsTheAgent) {
  auto loaded = HarnessEnv::load();
  if (!loaded) GTEST_SKIP() << loaded.error().text;
  const HarnessEnv& env = *loaded;
  ASSERT_FALSE(env.brokerNoReplyUser.empty()) << "the test services predate the reply-less account; restart them";

  auto client = rpc::RpcClient::connect(endpointOf(env));
  ASSERT_TRUE(client) << client.error().text;

  struct Case {
    std::string name;
    std::string user;                               // the agent's broker account
    std::function<void(const AgentSandbox&)> endIt;  // what makes the broker end the stream
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"cancelled", env.brokerUser,
       [&](const AgentSandbox& agent) {
         auto admin = amqp::AmqpConnection::connect(endpointOf(env));
         ASSERT_TRUE(admin) << admin.error().text;
         ASSERT_TRUE(admin->openChannel(1));
         auto deleted = admin->deleteQueue(1, agent.queue());
         ASSERT_TRUE(deleted) << deleted.error().text;
         admin->close();
       },
       " [!] Request stream ended: the broker cancelled the consumer"},
      {"closed", env.brokerNoReplyUser,
       [&](const AgentSandbox& agent) { ASSERT_TRUE(client->send(agent.serverId(), "gettz")); },
       " [!] Request stream ended: channel closed by the broker: Exception (403)"},
  };

  std::vector<std::unique_ptr<AgentSandbox>> agents;
  std::vector<SandboxProcess> processes;
  for (const Case& c : cases) {
    agents.push_back(std::make_unique<AgentSandbox>(env, "stream-" + c.name));
    agents.back()->setBrokerSettings(settingsForUser(env, c.user));
    processes.push_back(agents.back()->start());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(processes[i].waitForLog(" [*] Awaiting requests", 40s)) << cases[i].name << processes[i].stderrText();
  }
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_NO_FATAL_FAILURE(cases[i].endIt(*agents[i])) << cases[i].name;

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto status = processes[i].waitExit(20s);
    EXPECT_TRUE(status.has_value()) << "the agent lives on without a request stream:\n" << processes[i].stderrText();
    if (!status) continue;
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(processes[i].countLog(cases[i].logged), 1) << processes[i].stderrText();
    EXPECT_EQ(processes[i].countLog("connection closed"), 0) << "the connection itself was sound";
  }
}

// 1 MiB at 32 KiB/s takes 32 s in one publication: a link that slow still makes progress. On a
// second agent the link freezes while its reply is on its way; no byte moves from then on,
// exactly what a SIGSTOPped broker looks like, and the agent must end within about 30 s.
TEST(SlowLink, LongReplyArrivesWholeAndAFrozenPeerStillEndsTheAgent) {
  constexpr size_t kRate = 64 * 1024;       // agent-to-broker bytes per second
  constexpr size_t kBody = 3 * 1024 * 1024;  // the reply of the "big" script
  auto loaded = HarnessEnv::load();
  if (!loaded) GTEST_SKIP() << loaded.error().text;
  const HarnessEnv& env = *loaded;

  SlowRelay slowLink(env.brokerPort, kRate);
  SlowRelay frozenLink(env.brokerPort, kRate);
  ASSERT_GT(slowLink.port(), 0);
  ASSERT_GT(frozenLink.port(), 0);
  const std::string script = "#!/bin/sh\nhead -c " + std::to_string(kBody) + " /dev/zero | tr '\\0' q\n";
  AgentSandbox slowAgent(env, "slow-link");
  AgentSandbox frozenAgent(env, "frozen-link");
  slowAgent.setBrokerSettings(env.brokerSettings("localhost:" + std::to_string(slowLink.port())));
  frozenAgent.setBrokerSettings(env.brokerSettings("localhost:" + std::to_string(frozenLink.port())));
  slowAgent.box().put("/usr/libexec/quorvel/big", script, 0755);
  frozenAgent.box().put("/usr/libexec/quorvel/big", script, 0755);
  auto slow = slowAgent.start();
  auto frozen = frozenAgent.start();
  ASSERT_TRUE(slow.waitForLog(" [*] Awaiting requests", 40s)) << slow.stderrText();
  ASSERT_TRUE(frozen.waitForLog(" [*] Awaiting requests", 40s)) << frozen.stderrText();

  auto client = rpc::RpcClient::connect(endpointOf(env));
  ASSERT_TRUE(client) << client.error().text;
  const uint64_t before = frozenLink.forwarded();
  ASSERT_TRUE(client->post(slowAgent.serverId(), "cmd big", "slow"));
  ASSERT_TRUE(client->post(frozenAgent.serverId(), "cmd big", "frozen"));
  ASSERT_TRUE(frozenLink.waitForwarded(before + 64 * 1024, 20s)) << "the reply never started:\n" << frozen.stderrText();
  frozenLink.freeze();
  const auto frozenAt = SteadyClock::now();

  auto reply = client->nextReply(std::chrono::seconds(kBody / kRate + 30));
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_TRUE(reply->has_value()) << "no reply over the slow link:\n" << slow.stderrText();
  EXPECT_EQ((*reply)->correlationId, "slow");
  EXPECT_EQ((*reply)->body.size(), kBody);
  EXPECT_EQ((*reply)->body.find_first_not_of('q'), std::string::npos);
  EXPECT_TRUE(slow.running()) << "the slow link was taken for a lost one:\n" << slow.stderrText();

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(frozenAt + 40s - SteadyClock::now());
  auto status = frozen.waitExit(std::max(left, std::chrono::milliseconds(0)));
  ASSERT_TRUE(status.has_value()) << "still running 40 s after its link froze:\n" << frozen.stderrText();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(frozen.countLog(" [!] Broker connection lost: "), 1) << frozen.stderrText();
  EXPECT_EQ(frozen.countLog("connection closed <nil>\n"), 1) << frozen.stderrText();
}

}  // namespace
}  // namespace quorvel::test
