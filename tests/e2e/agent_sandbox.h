// An agent ready to start in a sandbox against the test services: its binary at its real
// path, broker settings for the test broker, the host settings file with the test
// database's password and a server key of its own, so that suites running side by side
// never share a request queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "amqp/connection.h"
#include "tests/support/harness_env.h"
#include "tests/support/sandbox.h"
#include "tools/rpc_client.h"

namespace quorvel::test {

class AgentSandbox {
 public:
  // `keyTag` makes the server key (and so the queue) unique to the calling test.
  AgentSandbox(const HarnessEnv& env, const std::string& keyTag);

  Sandbox& box() { return box_; }
  const std::string& serverKey() const { return key_; }
  const std::string& serverId() const { return serverId_; }
  std::string queue() const { return "rpc_" + serverId_; }

  // Replaces the broker settings file (mode 0600).
  void setBrokerSettings(const std::string& text);

  SandboxProcess start(const std::vector<std::string>& args = {});

 private:
  Sandbox box_;
  std::string key_;
  std::string serverId_;
};

// How a client reaches the test broker with the test client certificate.
amqp::AmqpEndpoint endpointOf(const HarnessEnv& env);

// The secrets an agent log must never hold.
std::vector<std::string> secretsOf(const HarnessEnv& env, const AgentSandbox& agent);

// Fixture of the suites that talk to a running agent: skips without test services, starts
// the agent and one client, and asks it one request at a time.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The running test's name, to make server keys unique.
  std::string tag() const;
  // Starts the agent (the previous one of this test, if any, is killed) and waits until it
  // awaits requests; connects the client the first time. Wrap in ASSERT_NO_FATAL_FAILURE.
  void startAgent(AgentSandbox& agent, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& env = {});
  // The reply text of one request ("<no reply>" and a test failure when none came).
  std::string ask(const std::string& request);
  // The next event this test's agent published (client_->listenForEvents() first). Agents of
  // other suites publish on the same exchange at the same time; their events are skipped.
  // Empty when none came within `timeout`.
  std::optional<std::string> nextOwnEvent(std::chrono::milliseconds timeout);

  HarnessEnv env_;
  std::optional<SandboxProcess> process_;
  std::optional<rpc::RpcClient> client_;
  std::string serverId_;
};

}  // namespace quorvel::test
