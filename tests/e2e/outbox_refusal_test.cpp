// The broker refuses events while the link stays up, in its two ways: it answers basic.nack (a
// queue bound to logs_topic is full and rejects publications) or it closes the event channel
// (the account may not publish on logs_topic). Either way the event waits in the outbox, the
// agent goes on serving requests, and once the broker takes events again the event goes out
// after the back-off (30 s) and leaves the outbox.
//
// Labelled exclusive: the full queue is bound to every agent's events, so while it lives every
// other agent's events are refused too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/outbox.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/event_tap.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOutbox = "/var/lib/quorvel/outbox";

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::size_t waitingIn(AgentSandbox& agent) {
  auto scan = core::readOutbox(agent.box().path(kOutbox));
  return scan ? scan->entries.size() : 0;
}

const std::regex kLinkRequest(
    R"re(\{"serverid":"[0-9a-f]{10}","type":"backup","item":"requestBackupLink",)re"
    R"re("value":"[0-9a-f]{10}/[0-9]{14}\.tar\.aes256","email":""\})re");

class OutboxRefusal : public AgentTest {
 protected:
  void TearDown() override {
    if (env_.brokerPort == 0) return;
    (void)env_.runRabbitmqctl({"clear_policy", policy_});
    if (account_.empty()) return;
    auto deleted = env_.runRabbitmqctl({"delete_user", account_});
    EXPECT_TRUE(deleted && deleted->status == 0) << account_;
  }

  const std::string policy_ = "quorvel-e2e-reject-" + std::to_string(::getpid());
  const std::string fullQueue_ = "quorvel-e2e-full-" + std::to_string(::getpid());
  std::string account_;
};

TEST_F(OutboxRefusal, ARefusedEventWaitsAndGoesOutOnceTheBrokerTakesIt) {
  EventTap tap(env_);
  ASSERT_EQ(tap.error(), "");

  // The nack: a queue that takes nothing, bound to every event.
  auto admin = amqp::AmqpConnection::connect(endpointOf(env_));
  ASSERT_TRUE(admin) << admin.error().text;
  ASSERT_TRUE(admin->openChannel(1));
  auto policy = env_.runRabbitmqctl({"set_policy", "--apply-to", "queues", policy_, "^" + fullQueue_ + "$",
                                     R"({"max-length":0,"overflow":"reject-publish"})"});
  ASSERT_TRUE(policy && policy->status == 0) << (policy ? policy->err : policy.error().text);
  ASSERT_TRUE(admin->declareQueue(1, fullQueue_, false, true, false));
  ASSERT_TRUE(admin->bindQueue(1, fullQueue_, "logs_topic", "alerts"));

  AgentSandbox nacked(env_, tag() + "-nack");
  // The closed channel: a host's own account, without the right to publish on logs_topic.
  AgentSandbox closed(env_, tag() + "-closed");
  account_ = "e2e-outbox-" + std::to_string(::getpid());
  const std::string password = rpc::randomCorrelationId();
  auto made = runCommand({QUORVEL_BROKER_ACCOUNT_BIN, "-server-id", closed.serverId(), "-user", account_,
                          "-password-stdin", "-rabbitmqctl", env_.rabbitmqctl},
                         password + "\n");
  ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().text);
  const std::string queue = "^" + closed.queue() + "$";
  auto revoked = env_.runRabbitmqctl({"set_permissions", "-p", "/", account_, queue, "^amq\\.default$", queue});
  ASSERT_TRUE(revoked && revoked->status == 0);
  closed.setBrokerSettings("rabbit_user=" + account_ + "\nrabbit_password=" + password + "\nrabbit_server=" +
                           env_.brokerHost + ":" + std::to_string(env_.brokerPort) + "\nca_certificate=" + env_.ca +
                           "\nclient_certificate=" + env_.clientCert + "\nclient_key=" + env_.clientKey + "\n");

  std::vector<AgentSandbox*> agents = {&nacked, &closed};
  std::vector<SandboxProcess> processes;
  for (AgentSandbox* agent : agents) {
    agent->box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"),
                     0755);
    processes.push_back(agent->start());
  }
  auto client = rpc::RpcClient::connect(endpointOf(env_));
  ASSERT_TRUE(client) << client.error().text;
  for (size_t i = 0; i < agents.size(); ++i) {
    ASSERT_TRUE(processes[i].waitForLog(" [*] Awaiting requests", 40s)) << processes[i].stderrText();
    auto reply = client->call(agents[i]->serverId(), "startbackup", 30s);
    ASSERT_TRUE(reply && reply->body.empty()) << (reply ? reply->body : reply.error().text);
  }
  const std::vector<std::string> refusals = {
      "[!] Failed to publish a message: the broker refused 1 event (basic.nack); the outbox holds 1 event, sent "
      "again in 30 s",
      "[!] Failed to publish a message: event channel closed by the broker: ",
  };
  const auto refusedAt = std::chrono::steady_clock::now();
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(agents[i]->serverId());
    ASSERT_TRUE(processes[i].waitForLog(refusals[i], 30s)) << processes[i].stderrText();
    EXPECT_EQ(waitingIn(*agents[i]), 1u) << "refused, it waits";
    auto served = client->call(agents[i]->serverId(), "gettz", 30s);
    EXPECT_TRUE(served) << "requests go on being served";
  }
  // The broker takes events again.
  ASSERT_TRUE(admin->deleteQueue(1, fullQueue_));
  auto granted = env_.runRabbitmqctl(
      {"set_permissions", "-p", "/", account_, queue, "^(amq\\.default|logs_topic)$", queue});
  ASSERT_TRUE(granted && granted->status == 0);

  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(agents[i]->serverId());
    EXPECT_TRUE(eventually([&] { return waitingIn(*agents[i]) == 0; }, 45s)) << processes[i].stderrText();
    EXPECT_GE(std::chrono::steady_clock::now() - refusedAt, 25s) << "sent again only after the back-off";
    // A nacked event may have reached the tap's own queue the first time already (the broker
    // refuses it for the full queue alone); the closed channel's never did.
    std::vector<std::string> copies;
    while (auto event = tap.next(agents[i]->serverId(), 2s)) copies.push_back(event->body);
    ASSERT_FALSE(copies.empty()) << processes[i].stderrText();
    EXPECT_LE(copies.size(), i == 0 ? 2u : 1u);
    for (const auto& copy : copies) EXPECT_EQ(copy, copies[0]);
    EXPECT_TRUE(std::regex_match(copies[0], kLinkRequest)) << copies[0];
    EXPECT_EQ(processes[i].countLog("Failed to publish a message"), 1) << processes[i].stderrText();
    EXPECT_EQ(processes[i].countLog("Cannot open the event channel again"), 0) << processes[i].stderrText();
    EXPECT_TRUE(processes[i].running());
  }
}

}  // namespace
}  // namespace quorvel::test
