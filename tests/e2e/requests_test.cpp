// Requests through the real broker to a sandboxed agent: host facts, scripts, process state,
// and the request loop's guarantees (one reply per request, in order, with its own
// correlation id; every request acknowledged, also one without a reply-to).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;


class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = HarnessEnv::load();
    if (!loaded) GTEST_SKIP() << loaded.error().text;
    env_ = *loaded;
  }

  std::string tag() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Starts the agent and a client; the agent keeps running until the test ends.
  void startAgent(AgentSandbox& agent, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/sbin/quorvel-network-agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(agent.box().start(argv, env));
    ASSERT_TRUE(process_->waitForLog(" [*] Awaiting requests", 40s)) << process_->stderrText();
    auto client = rpc::RpcClient::connect(endpointOf(env_));
    ASSERT_TRUE(client) << client.error().text;
    client_.emplace(std::move(*client));
    serverId_ = agent.serverId();
  }

  std::string ask(const std::string& request) {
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

  HarnessEnv env_;
  std::optional<SandboxProcess> process_;
  std::optional<rpc::RpcClient> client_;
  std::string serverId_;
};

TEST_F(Requests, TimeZoneOffsets) {
  struct Case {
    const char* why;
    const char* tz;         // TZ of the agent; empty: /etc/localtime of the sandbox
    const char* localtime;  // zone file linked as /etc/localtime
    const char* want;
  } cases[] = {
      {"east of UTC by a fractional hour, from /etc/localtime", "", "Asia/Kolkata", "19800"},
      {"west of UTC by a fractional hour", "<-0330>3:30", "", "-12600"},
      {"UTC", "UTC0", "", "0"},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag());
    std::map<std::string, std::string> env;
    if (*c.tz) env["TZ"] = c.tz;
    if (*c.localtime) {
      // A copy of the zone file replaces the machine's /etc/localtime link; TZ stays unset.
      agent.box().put("/etc/localtime", readFile(std::string("/usr/share/zoneinfo/") + c.localtime));
    }
    startAgent(agent, {}, env);
    EXPECT_EQ(ask("gettz"), c.want) << c.why;
    process_.reset();
    client_.reset();
  }
}

TEST_F(Requests, ExternalAddressFromEchoServices) {
  LocalHttpServer noAddress([](const auto&) { return LocalHttpServer::ok("<html>no address here</html>"); });
  LocalHttpServer padded([](const auto&) { return LocalHttpServer::ok("you are 010.001.002.003\n"); });
  RefusingPort refusing;

  AgentSandbox agent(env_, tag());
  agent.setBrokerSettings(env_.brokerSettings() + "urls=" + refusing.hostPort() + "," + noAddress.hostPort() +
                          "/plain," + padded.hostPort() + "/myip\n");
  startAgent(agent);
  std::string reply = ask("getip");
  EXPECT_EQ(reply.substr(0, reply.find(',') + 1), "10.1.2.3,") << reply;
  EXPECT_FALSE(reply.substr(reply.find(',') + 1).empty()) << "the host name follows the comma: " << reply;
  EXPECT_TRUE(process_->running()) << "an unreachable service must not end the agent";

  AgentSandbox none(env_, tag() + "-none");
  none.setBrokerSettings(env_.brokerSettings() + "urls=" + refusing.hostPort() + "," + noAddress.hostPort() + "\n");
  process_.reset();
  client_.reset();
  startAgent(none);
  std::string nothing = ask("getip");
  EXPECT_EQ(nothing.substr(0, 8), "0.0.0.0,") << nothing;
  EXPECT_GE(process_->countLog("http://" + refusing.hostPort() + " - "), 1)
      << "the unreachable service is logged\n" << process_->stderrText();
  EXPECT_TRUE(process_->running());
}

TEST_F(Requests, ScriptsRunFromTheirDirectoryOnly) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/usr/libexec/quorvel/args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n", 0755);
  agent.box().put("/usr/libexec/quorvel/fail3", "#!/bin/sh\necho partial output\nexit 3\n", 0755);
  agent.box().put("/usr/libexec/quorvel/whoami", "#!/bin/sh\ntr '\\0' ' ' </proc/$$/cmdline; env\n", 0755);
  agent.box().put("/usr/libexec/quorvel/sub/dir", "#!/bin/sh\necho should not run\n", 0755);
  startAgent(agent);

  EXPECT_EQ(ask("cmd args one 'two three' $HOME;x"), "[one]\n['two]\n[three']\n[$HOME;x]\n")
      << "fields passed one by one, nothing interpreted";
  EXPECT_EQ(ask("cmdlist args x"), "[x]\n") << "cmdlist is row 1 too: field 2 names the script";
  EXPECT_EQ(ask("cmd fail3"), "partial output\n") << "output of a failing script is still the reply";
  EXPECT_GE(process_->countLog("[!] : exit status 3"), 1) << process_->stderrText();
  EXPECT_EQ(ask("cmd ../../bin/sh -c id"), "");
  EXPECT_EQ(ask("cmd sub/dir"), "");
  EXPECT_EQ(ask("cmd"), "") << "no script name";
  EXPECT_EQ(ask("cmd missing-script"), "");

  // What a started program sees of the agent: its argument vector and environment.
  std::string seen = ask("cmd whoami");
  EXPECT_NE(seen.find("/usr/libexec/quorvel/whoami"), std::string::npos) << seen;
  for (const auto& secret : secretsOf(env_, agent)) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret reached a started program";
    EXPECT_EQ(process_->stderrText().find(secret), std::string::npos) << "a secret reached the log";
  }
}

TEST_F(Requests, ProcessStateRows) {
  AgentSandbox agent(env_, tag());
  startAgent(agent);
  struct Case {
    const char* why;
    std::string body;
    const char* want;
  } cases[] = {
      {"the agent itself runs", "quorvel-network-agent", "UP"},
      {"an unknown name", "no-such-process-xyz", "DOWN"},
      {"the empty body", "", "DOWN"},
      {"an option is never handed to the lookup", "-x", "DOWN"},
      {"gettz with a trailing blank is a process name", "gettz ", "DOWN"},
      {"one letter more than getbackupconfig", "getbackupconfigs", "DOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.body), c.want) << c.why;
}

TEST_F(Requests, RepliesInOrderWithTheirOwnCorrelationIds) {
  AgentSandbox agent(env_, tag());
  startAgent(agent, {"-debug"});

  ASSERT_TRUE(client_->post(serverId_, "gettz", "first-id"));
  ASSERT_TRUE(client_->post(serverId_, "no-such-process-xyz", ""));
  ASSERT_TRUE(client_->post(serverId_, "cmd", "third \x01 id"));
  std::vector<rpc::Reply> replies;
  for (int i = 0; i < 3; ++i) {
    auto reply = client_->nextReply(30s);
    ASSERT_TRUE(reply && reply->has_value()) << "reply " << i;
    replies.push_back(**reply);
  }
  EXPECT_EQ(replies[0].correlationId, "first-id");
  EXPECT_EQ(replies[1].correlationId, "") << "an empty correlation id comes back empty";
  EXPECT_EQ(replies[1].body, "DOWN");
  EXPECT_EQ(replies[2].correlationId, "third \x01 id");
  EXPECT_EQ(replies[2].body, "");

  // Without a reply-to the request is handled and acknowledged all the same.
  ASSERT_TRUE(client_->send(serverId_, "no-reply-to-please"));
  EXPECT_EQ(ask("gettz").empty(), false);
  EXPECT_EQ(process_->countLog(" [.] no-reply-to-please\n"), 1) << "-debug traces each body once";
  auto queues = env_.runRabbitmqctl({"list_queues", "name", "messages_unacknowledged", "messages_ready"});
  ASSERT_TRUE(queues);
  EXPECT_NE(queues->out.find(agent.queue() + "\t0\t0\n"), std::string::npos) << queues->out;
}

}  // namespace
}  // namespace quorvel::testing
