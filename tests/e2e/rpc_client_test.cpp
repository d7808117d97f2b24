// quorvel-rpc and its client library against the test broker, with a stand-in agent on a
// connection of its own: it answers every request with "re:" + body (echoing the correlation id),
// the empty request with an empty reply, and publishes "event:" + body on logs_topic/alerts. The
// real agent is exercised by the agent's own end-to-end suites; here the point is that the tool
// they rely on pairs replies correctly and ends with the status its manual page gives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/harness_env.h"
#include "tests/support/local_http.h"
#include "tests/support/sandbox.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using amqp::AmqpConnection;


class EchoAgent {
 public:
  EchoAgent(const HarnessEnv& env, const std::string& serverId) {
    auto conn = AmqpConnection::connect(endpointOf(env));
    if (!conn) throw std::runtime_error("stand-in agent cannot connect: " + conn.error().text);
    auto check = [](const Status& st) {
      if (!st) throw std::runtime_error(st.error().text);
    };
    check(conn->openChannel(1));
    check(conn->declareExchange(1, "logs_topic", "topic", /*durable=*/true, /*autoDelete=*/false));
    auto queue = conn->declareQueue(1, "rpc_" + serverId, false, true, false);
    if (!queue) throw std::runtime_error(queue.error().text);
    auto tag = conn->consume(1, *queue, /*noAck=*/true);
    if (!tag) throw std::runtime_error(tag.error().text);
    conn_.emplace(std::move(*conn));
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoAgent() {
    stop_ = true;
    thread_.join();
  }
  int requestsWithoutReplyTo() const { return withoutReplyTo_; }

 private:
  void serve() {
    while (!stop_) {
      auto event = conn_->wait(100ms);
      if (!event) return;
      auto* m = std::get_if<amqp::AmqpMessage>(&*event);
      if (m == nullptr) continue;
      if (m->props.replyTo.empty()) {
        ++withoutReplyTo_;
      } else {
        amqp::MessageProps props;
        props.contentType = "text/plain";
        props.correlationId = m->props.correlationId;
        (void)conn_->publish(1, "", m->props.replyTo, m->body.empty() ? "" : "re:" + m->body, props);
      }
      (void)conn_->publish(1, "logs_topic", "alerts", "event:" + m->body, {});
    }
  }

  std::optional<AmqpConnection> conn_;
  std::atomic<bool> stop_{false};
  std::atomic<int> withoutReplyTo_{0};
  std::thread thread_;
};

std::vector<std::string> cliArgs(const HarnessEnv& env, const std::string& serverId) {
  return {QUORVEL_RPC_BIN, "--ca", env.ca, "--cert", env.clientCert, "--key", env.clientKey,
          "--host", env.brokerHost, "--port", std::to_string(env.brokerPort), "--user", env.brokerUser,
          "--password-file", env.brokerPasswordFile, "--server-id", serverId, "--timeout", "10"};
}

TEST(RpcClient, PairsRepliesByCorrelationIdAndCollectsEvents) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  EchoAgent agent(*env, "rpctest0001");

  auto client = rpc::RpcClient::connect(endpointOf(*env));
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(client->listenForEvents());

  auto reply = client->call("rpctest0001", "ping", 10s, "corr-1");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "re:ping");
  EXPECT_EQ(reply->correlationId, "corr-1");
  EXPECT_EQ(reply->contentType, "text/plain");

  // A second call gets its own reply, not a leftover.
  auto second = client->call("rpctest0001", "pong", 10s);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, "re:pong");

  for (const char* expected : {"event:ping", "event:pong"}) {
    auto event = client->nextEvent(10s);
    ASSERT_TRUE(event) << event.error().text;
    ASSERT_TRUE(event->has_value()) << "no event " << expected;
    EXPECT_EQ(**event, expected);
  }
  auto none = client->nextEvent(200ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "unexpected event " << **none;
}

TEST(QuorvelRpc, PrintsTheReplyAndFailsWithoutOne) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  EchoAgent agent(*env, "rpctest0002");

  auto args = cliArgs(*env, "rpctest0002");
  args.push_back("hello world");
  auto run = runCommand(args);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_EQ(run->out, "re:hello world\n");

  auto empty = cliArgs(*env, "rpctest0002");
  empty.push_back("");
  run = runCommand(empty);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status, 0) << "an empty reply is a reply: " << run->err;
  EXPECT_EQ(run->out, "\n");

  auto noReplyTo = cliArgs(*env, "rpctest0002");
  noReplyTo.insert(noReplyTo.end(), {"--no-reply-to", "quiet"});
  run = runCommand(noReplyTo);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status, 0) << run->err;
  for (int i = 0; i < 100 && agent.requestsWithoutReplyTo() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent.requestsWithoutReplyTo(), 1) << "the request should arrive without a reply-to";

  auto nobody = cliArgs(*env, "rpcnobody");
  nobody[nobody.size() - 1] = "1";  // --timeout 1
  nobody.push_back("hello");
  run = runCommand(nobody);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status, 1) << "no agent, no reply: " << run->out;
}

TEST(QuorvelRpc, PrintsEventsOnePerLine) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  EchoAgent agent(*env, "rpctest0003");

  Sandbox box;
  auto args = cliArgs(*env, "rpctest0003");
  args.insert(args.end(), {"--events", "2"});
  auto listener = box.start(args);
  ASSERT_TRUE(listener.waitForLog("listening", 10s)) << listener.stderrText();

  auto client = rpc::RpcClient::connect(endpointOf(*env));
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(client->call("rpctest0003", "one", 10s));
  ASSERT_TRUE(client->call("rpctest0003", "two", 10s));
  EXPECT_EQ(listener.waitExit(10s), 0) << listener.stderrText();
  EXPECT_EQ(listener.stdoutText(), "event:one\nevent:two\n");
}

TEST(QuorvelRpc, ExitStatusNamesTheCause) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  const std::vector<std::string> base = cliArgs(*env, "rpctest0004");
  // Options go before the request text: parsing stops at the first argument that is not one.
  auto with = [&base](std::vector<std::string> extra) {
    std::vector<std::string> args = {"env", "-u", "QUORVEL_RPC_PASSWORD"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto without = [&with](const std::string& option, std::vector<std::string> extra) {
    std::vector<std::string> args = with(std::move(extra));
    auto at = std::find(args.begin(), args.end(), option);
    args.erase(at, at + 2);
    return args;
  };
  RefusingPort refusing;
  const std::string refusingPort = refusing.hostPort().substr(refusing.hostPort().rfind(':') + 1);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"an unknown option", with({"--bogus", "gettz"}), 2},
      {"help", with({"-h"}), 2},
      {"no --ca", without("--ca", {"gettz"}), 2},
      {"port 0", with({"--port", "0", "gettz"}), 2},
      {"a timeout that is no number", with({"--timeout", "soon", "gettz"}), 2},
      {"no events to wait for", with({"--events", "0"}), 2},
      {"no password at all", without("--password-file", {"gettz"}), 2},
      {"no --server-id", without("--server-id", {"gettz"}), 2},
      {"no request text", with({}), 2},
      {"two request texts", with({"gettz", "getip"}), 2},
      {"an unreadable password file", with({"--password-file", "/nonexistent/pw", "gettz"}), 1},
      {"no broker on the port", with({"--port", refusingPort, "gettz"}), 1},
  };
  for (const auto& c : cases) {
    auto run = runCommand(c.args);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->status, c.status) << c.why << ": " << run->err;
    EXPECT_EQ(run->out, "") << c.why;
    EXPECT_NE(run->err, "") << c.why << ": the cause goes to standard error";
  }
}

}  // namespace
}  // namespace quorvel::test
