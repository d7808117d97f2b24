/*
 * Prepares a sandboxed agent and drives it over the broker for the end-to-end suites. The
 * sandbox's constructor writes the binary, settings and key, and derives the server id that names
 * the request queue. startAgent stores that id in the fixture, and ask and nextOwnEvent use it to
 * address requests and to pick out events, so it has to run before either of them.
 */
#include "tests/e2e/agent_sandbox.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/core/server_id.h"

namespace quorvel::test {

AgentSandbox::AgentSandbox(const HarnessEnv& env, const std::string& keyTag) {
  // The same tag in the same process gives the same key, and so the same queue.
  key_ = "e2e-" + keyTag + "-" + std::to_string(::getpid());
  serverId_ = core::serverIdFromKey(key_);
  // A benchmark compares two builds of the agent in one run by naming the other one here.
  const char* other = std::getenv("QUORVEL_AGENT_BIN");
  // An empty variable counts as unset.
  box_.install(other != nullptr && *other != '\0' ? other : QUORVEL_AGENT_BIN, "/usr/sbin/quorvel-network-agent");
  setBrokerSettings(env.brokerSettings());
  box_.put("/etc/quorvel.conf", "mysqlrootpwd=" + env.mysqlPassword + "\namiadminpwd=admin-secret\n", 0600);
  // The blank and the line ending are not part of the key: serverId_ comes from the bare key_, so
  // the ids agree only if the agent trims the file.
  box_.put("/etc/quorvel.key", " " + key_ + "\r\n", 0600);
}

void AgentSandbox::setBrokerSettings(const std::string& text) {
  box_.put("/etc/quorvel/network-agent.conf", text, 0600);
}

SandboxProcess AgentSandbox::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/quorvel-network-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  return box_.start(argv);
}

amqp::AmqpEndpoint endpointOf(const HarnessEnv& env) {
  amqp::AmqpEndpoint e;
  e.host = env.brokerHost;
  e.port = env.brokerPort;
  e.user = env.brokerUser;
  e.password = env.brokerPassword;
  e.caFile = env.ca;
  e.certFile = env.clientCert;
  e.keyFile = env.clientKey;
  return e;
}

std::vector<std::string> secretsOf(const HarnessEnv& env, const AgentSandbox& agent) {
  // The last entry repeats the amiadminpwd the constructor writes; change both together.
  return {env.brokerPassword, env.mysqlPassword, agent.serverKey(), "admin-secret"};
}

void AgentTest::SetUp() {
  auto loaded = HarnessEnv::load();
  if (!loaded) GTEST_SKIP() << loaded.error().text;
  env_ = *loaded;
}

std::string AgentTest::tag() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void AgentTest::startAgent(AgentSandbox& agent, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  using namespace std::chrono_literals;
  // Ends the old agent before the new one starts, rather than after.
  process_.reset();
  std::vector<std::string> argv{"/usr/sbin/quorvel-network-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.emplace(agent.box().start(argv, env));
  serverId_ = agent.serverId();
  ASSERT_TRUE(process_->waitForLog(" [*] Awaiting requests", 40s)) << process_->stderrText();
  // The client outlives agent restarts within a test.
  if (!client_) {
    auto client = rpc::RpcClient::connect(endpointOf(env_));
    ASSERT_TRUE(client) << client.error().text;
    client_.emplace(std::move(*client));
  }
}

std::string AgentTest::ask(const std::string& request) {
  using namespace std::chrono_literals;
  // A failed assertion in startAgent returns from that method alone, so a test can get here
  // without a client.
  if (!client_) {
    ADD_FAILURE() << "no client: the agent or the broker did not come up";
    return "<no client>";
  }
  auto reply = client_->call(serverId_, request, 30s);
  EXPECT_TRUE(reply) << request << ": " << (reply ? "" : reply.error().text);
  if (!reply) return "<no reply>";
  EXPECT_EQ(reply->contentType, "text/plain") << request;
  return reply->body;
}

std::optional<std::string> AgentTest::nextOwnEvent(std::chrono::milliseconds timeout) {
  // The closing quote keeps a longer id with the same beginning from matching.
  const std::string mine = R"({"serverid":")" + serverId_ + R"(")";
  // One deadline for the whole search, so skipped events do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = client_->nextEvent(left);
    // A failed receive and a timeout look the same to the caller.
    if (!event || !event->has_value()) return std::nullopt;
    if ((*event)->starts_with(mine)) return **event;
  }
}

}  // namespace quorvel::test
