// One host must not command another. Every host account may write to the default exchange (its
// replies go there), so host A can publish into B's request queue; what tells the service from a
// host is the user_id, which the broker checks against the publisher's account. Host accounts are
// made here with the least privilege an agent needs (no configure right on logs_topic, so the
// agent falls back to a passive declaration) and deleted at the end; the service console is the
// harness's own account.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/server_id.h"
#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kConfFile = "/etc/quorvel_network_agent.json.conf";
constexpr const char* kMarks = "/var/tmp/isolation-marks";  // one line per run of the script
constexpr const char* kMarkScript = "#!/bin/sh\necho ran >>/var/tmp/isolation-marks\necho marked\n";

struct Account {
  std::string name;
  std::string password;
};

// Broker accounts of one test, made by quorvel-broker-account through the harness's rabbitmqctl
// and deleted with it.
class Accounts {
 public:
  explicit Accounts(const HarnessEnv& env) : env_(env) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  ~Accounts() {
    for (const std::string& name : made_) {
      auto deleted = env_.runRabbitmqctl({"delete_user", name});
      EXPECT_TRUE(deleted && deleted->status == 0) << name << ": " << (deleted ? deleted->err : deleted.error().text);
    }
  }

  // What a host needs and nothing more: its own queue, the default exchange for replies and
  // logs_topic for its events with key "alerts" only. Wrap in ASSERT_NO_FATAL_FAILURE.
  void addHost(const std::string& role, const std::string& serverId, Account& account) {
    account.name = "e2e-" + role + "-" + std::to_string(::getpid());
    account.password = rpc::randomCorrelationId() + "@:/#";
    // The password goes on standard input, never into an argument vector.
    auto made = runCommand({QUORVEL_BROKER_ACCOUNT_BIN, "-server-id", serverId, "-user", account.name,
                            "-password-stdin", "-rabbitmqctl", env_.rabbitmqctl},
                           account.password + "\n");
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().text);
    made_.push_back(account.name);
    ASSERT_NE(made->out.find("rabbit_user=" + account.name + "\n"), std::string::npos) << made->out;
  }

 private:

  const HarnessEnv& env_;
  std::vector<std::string> made_;
};

std::string settingsFor(const HarnessEnv& env, const Account& account, const std::string& serviceUser) {
  return "rabbit_user=" + account.name + "\nrabbit_password=" + account.password + "\nrabbit_server=" +
         env.brokerHost + ":" + std::to_string(env.brokerPort) + "\nca_certificate=" + env.ca +
         "\nclient_certificate=" + env.clientCert + "\nclient_key=" + env.clientKey + "\nservice_user=" + serviceUser +
         "\n";
}

// A connection that sets every property itself, as the root of a host could, and consumes a
// queue (`name`, or a broker-named one when empty) unless `consume` is false.
struct Wire {
  std::optional<amqp::AmqpConnection> conn;
  std::string queue;
  std::deque<amqp::AmqpMessage> unclaimed;  // arrived while another message was awaited

  void open(const HarnessEnv& env, const std::string& user, const std::string& password, const std::string& name,
            bool consume = true) {
    amqp::AmqpEndpoint endpoint = endpointOf(env);
    endpoint.user = user;
    endpoint.password = password;
    endpoint.heartbeatSeconds = 0;
    auto connected = amqp::AmqpConnection::connect(endpoint);
    ASSERT_TRUE(connected) << user << ": " << connected.error().text;
    conn.emplace(std::move(*connected));
    ASSERT_TRUE(conn->openChannel(1));
    if (!consume) return;
    auto declared = conn->declareQueue(1, name, false, true, name.empty());
    ASSERT_TRUE(declared) << declared.error().text;
    queue = *declared;
    auto tag = conn->consume(1, queue, /*noAck=*/true);
    ASSERT_TRUE(tag) << tag.error().text;
  }

  void publish(const std::string& serverId, const std::string& body, const std::string& userId,
               const std::string& correlationId = "c") {
    amqp::MessageProps props;
    props.replyTo = queue;
    props.correlationId = correlationId;
    props.userId = userId;
    ASSERT_TRUE(conn->publish(1, "", "rpc_" + serverId, body, props));
  }

  // The next event on the connection within `timeout` that is not a timeout of its own.
  std::optional<amqp::AmqpEvent> next(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      auto event = conn->wait(std::max(left, 1ms));
      if (!event) {
        ADD_FAILURE() << "connection lost: " << event.error().text;
        return std::nullopt;
      }
      if (!std::holds_alternative<amqp::NothingYet>(*event)) return std::move(*event);
    }
    return std::nullopt;
  }

  // The first message that `wanted` takes, kept ones first; others are kept for later.
  std::optional<amqp::AmqpMessage> take(std::chrono::milliseconds timeout,
                                        const std::function<bool(const amqp::AmqpMessage&)>& wanted) {
    if (auto kept = std::find_if(unclaimed.begin(), unclaimed.end(), wanted); kept != unclaimed.end()) {
      amqp::AmqpMessage message = std::move(*kept);
      unclaimed.erase(kept);
      return message;
    }
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      auto* message = std::get_if<amqp::AmqpMessage>(&*event);
      if (message == nullptr) continue;
      if (wanted(*message)) return std::move(*message);
      if (unclaimed.size() == 1000) unclaimed.pop_front();  // other agents' events
      unclaimed.push_back(std::move(*message));
    }
  }
  // A message through the default exchange: a reply.
  std::optional<amqp::AmqpMessage> nextReply(std::chrono::milliseconds timeout) {
    return take(timeout, [](const amqp::AmqpMessage& m) { return m.exchange.empty(); });
  }
  // An event of the agent `serverId`.
  std::optional<amqp::AmqpMessage> nextEvent(std::chrono::milliseconds timeout, const std::string& serverId) {
    const std::string mine = R"({"serverid":")" + serverId + "\"";
    return take(timeout, [&](const amqp::AmqpMessage& m) { return m.exchange == "logs_topic" && m.body.starts_with(mine); });
  }
};

// quorvel-rpc with the harness's account: the service console.
std::vector<std::string> consoleArgs(const HarnessEnv& env, const std::string& serverId, const std::string& request) {
  return {QUORVEL_RPC_BIN, "--ca", env.ca, "--cert", env.clientCert, "--key", env.clientKey,
          "--host", env.brokerHost, "--port", std::to_string(env.brokerPort), "--user", env.brokerUser,
          "--password-file", env.brokerPasswordFile, "--server-id", serverId, "--timeout", "20", request};
}

std::string lines(const std::string& path) {
  return std::filesystem::exists(path) ? readFile(path) : std::string();
}

class HostIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = HarnessEnv::load();
    if (!loaded) GTEST_SKIP() << loaded.error().text;
    env_ = *loaded;
  }
  HarnessEnv env_;
};

TEST_F(HostIsolation, AHostAccountCannotCommandAnotherHost) {
  Accounts accounts(env_);
  Account hostA;
  Account hostB;
  const std::string idA = core::serverIdFromKey("e2e-isolation-a-" + std::to_string(::getpid()));
  AgentSandbox agentB(env_, "isolation-b");
  ASSERT_NO_FATAL_FAILURE(accounts.addHost("host-a", idA, hostA));
  ASSERT_NO_FATAL_FAILURE(accounts.addHost("host-b", agentB.serverId(), hostB));

  // The service listens to the events; logs_topic exists before any host starts.
  Wire service;
  ASSERT_NO_FATAL_FAILURE(service.open(env_, env_.brokerUser, env_.brokerPassword, ""));
  ASSERT_TRUE(service.conn->declareExchange(1, "logs_topic", "topic", true, false));
  ASSERT_TRUE(service.conn->bindQueue(1, service.queue, "logs_topic", "alerts"));

  agentB.setBrokerSettings(settingsFor(env_, hostB, env_.brokerUser));
  agentB.box().put("/usr/libexec/quorvel/isolation-mark", kMarkScript, 0755);
  agentB.box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"), 0755);
  auto b = agentB.start();
  ASSERT_TRUE(b.waitForLog(" [*] Awaiting requests", 40s)) << b.stderrText();
  EXPECT_EQ(b.countLog(" [*] No right to declare logs_topic (access refused); using it as it is\n"), 1)
      << b.stderrText();

  // The service console is served; replies and events carry B's account.
  auto marked = runCommand(consoleArgs(env_, agentB.serverId(), "cmd isolation-mark"));
  ASSERT_TRUE(marked) << marked.error().text;
  EXPECT_EQ(marked->status, 0) << marked->err << b.stderrText();
  EXPECT_EQ(marked->out, "marked\n\n");
  const std::string marks = agentB.box().path(kMarks);
  ASSERT_EQ(lines(marks), "ran\n");
  ASSERT_NO_FATAL_FAILURE(service.publish(agentB.serverId(), "startbackup", env_.brokerUser, "backup"));
  auto reply = service.nextReply(20s);
  ASSERT_TRUE(reply) << b.stderrText();
  EXPECT_EQ(reply->props.correlationId, "backup");
  EXPECT_EQ(reply->props.userId, hostB.name);
  auto event = service.nextEvent(60s, agentB.serverId());
  ASSERT_TRUE(event) << "no event published under the host account:\n" << b.stderrText();
  EXPECT_EQ(event->props.userId, hostB.name) << event->body;

  // Host A, with its own account, publishes into B's queue without a user_id and with its own.
  const std::string conf = agentB.box().path(kConfFile);
  const std::string confBefore = readFile(conf);
  const std::string document = R"({"EMAIL":"a@example.com","partitions":[{"mount":"/","alarm_threshold":1}],)"
                               R"("Processes":[],"Backup":{"enabled":false,"dayofweek":7,"minuteofday":0,)"
                               R"("components":""},"weblogin":true})";
  const std::string alerts = "putalertconfig " + base64Encode(document);
  Wire a;
  ASSERT_NO_FATAL_FAILURE(a.open(env_, hostA.name, hostA.password, "rpc_" + idA));
  struct Attempt {
    std::string body;
    std::string userId;
    std::string logged;
  };
  const std::vector<Attempt> attempts = {
      {"cmd isolation-mark", "", R"( [!] Request refused, not from the service: no user_id, command "cmd")"},
      {"cmd isolation-mark", hostA.name,
       R"( [!] Request refused, not from the service: user_id ")" + hostA.name + R"(", command "cmd")"},
      {alerts, "", R"( [!] Request refused, not from the service: no user_id, command "putalertconfig")"},
      {alerts, hostA.name,
       R"( [!] Request refused, not from the service: user_id ")" + hostA.name + R"(", command "putalertconfig")"},
  };
  for (const Attempt& attempt : attempts) ASSERT_NO_FATAL_FAILURE(a.publish(agentB.serverId(), attempt.body, attempt.userId));

  // A forged service user_id never reaches B: the broker closes A's channel.
  Wire forger;
  ASSERT_NO_FATAL_FAILURE(forger.open(env_, hostA.name, hostA.password, "", /*consume=*/false));
  ASSERT_NO_FATAL_FAILURE(forger.publish(agentB.serverId(), "cmd isolation-mark", env_.brokerUser));
  auto refused = forger.next(20s);
  ASSERT_TRUE(refused);
  auto* closed = std::get_if<amqp::ChannelClosed>(&*refused);
  ASSERT_NE(closed, nullptr) << "the broker took a forged user_id";
  EXPECT_NE(closed->reason.find("406"), std::string::npos) << closed->reason;

  EXPECT_TRUE(b.waitForLog(" [!] Request refused, not from the service: ", 30s, 4)) << b.stderrText();
  for (const Attempt& attempt : attempts) EXPECT_EQ(b.countLog(attempt.logged + "\n"), 1) << attempt.logged << "\n" << b.stderrText();
  // B serves one request at a time in queue order: once the service has its answer, B has
  // handled every one of A's, and none of them was answered.
  ASSERT_NO_FATAL_FAILURE(service.publish(agentB.serverId(), "gettz", env_.brokerUser, "after"));
  auto after = service.nextReply(20s);
  ASSERT_TRUE(after) << b.stderrText();
  EXPECT_EQ(after->props.correlationId, "after");
  auto answered = a.nextReply(1s);
  EXPECT_FALSE(answered) << "B answered host A: " << answered->body;
  EXPECT_EQ(lines(marks), "ran\n") << "B ran a script for host A";
  EXPECT_EQ(readFile(conf), confBefore) << "B took host A's alert configuration";
  EXPECT_EQ(b.countLog(" [!] Request refused"), 4) << b.stderrText();
  EXPECT_EQ(b.countLog("isolation-mark"), 0) << "no argument is logged";
  EXPECT_EQ(b.countLog(base64Encode(document)), 0) << "no argument is logged";
  EXPECT_EQ(b.countLog(hostA.password), 0);
  EXPECT_EQ(b.countLog(hostB.password), 0);
  EXPECT_EQ(b.countLog(hostB.name), 0) << "the settings' values stay out of the log";

  // The same document from the service is taken: what A sent would have changed the file.
  auto taken = runCommand(consoleArgs(env_, agentB.serverId(), alerts));
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(taken->out, "ok\n") << taken->err;
  EXPECT_NE(readFile(conf), confBefore);
  EXPECT_TRUE(b.running()) << b.stderrText();
}

// The rows of `rabbitmqctl list_queues name messages_ready messages_unacknowledged` for `queue`.
std::optional<std::pair<std::string, std::string>> queueCounts(const HarnessEnv& env, const std::string& queue) {
  auto listed = env.runRabbitmqctl({"list_queues", "name", "messages_ready", "messages_unacknowledged"});
  if (!listed || listed->status != 0) return std::nullopt;
  for (const auto& row : rabbitmqctlRows(listed->out)) {
    if (row.size() == 3 && row[0] == queue) return std::make_pair(row[1], row[2]);
  }
  return std::nullopt;
}

// A host account may configure its own queue, and so declare it with dead-letter arguments: the
// broker then moves every message it drops there (with a TTL of 0 and no consumer, each one at
// once) to the queue they name, through the default exchange that every host may write to,
// with the service's validated user_id still on it. The service's requests to host A reach
// host V as if the service had sent them to V; the headers the broker adds are what tells them
// apart. V runs none of them, with service_user= set or not.
TEST_F(HostIsolation, RequestsDeadLetteredIntoAnotherHostsQueueAreRefused) {
  struct Case {
    const char* why;
    std::string tag;
    bool serviceUser;
  } cases[] = {
      {"with service_user=", "s", true},
      {"without service_user=", "o", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Accounts accounts(env_);
    Account hostA;
    Account victim;
    const std::string idA = core::serverIdFromKey("e2e-relay-a-" + c.tag + "-" + std::to_string(::getpid()));
    AgentSandbox agentV(env_, "relay-v-" + c.tag);
    ASSERT_NO_FATAL_FAILURE(accounts.addHost("relay-a-" + c.tag, idA, hostA));
    ASSERT_NO_FATAL_FAILURE(accounts.addHost("relay-v-" + c.tag, agentV.serverId(), victim));
    agentV.setBrokerSettings(settingsFor(env_, victim, c.serviceUser ? env_.brokerUser : ""));
    agentV.box().put("/usr/libexec/quorvel/isolation-mark", kMarkScript, 0755);
    auto v = agentV.start();
    ASSERT_TRUE(v.waitForLog(" [*] Awaiting requests", 40s)) << v.stderrText();
    const std::string marks = agentV.box().path(kMarks);
    const std::string conf = agentV.box().path(kConfFile);
    const std::string confBefore = readFile(conf);

    // Host A's queue, with its own account; exclusive, so it goes with A's connection.
    Wire a;
    ASSERT_NO_FATAL_FAILURE(a.open(env_, hostA.name, hostA.password, "", /*consume=*/false));
    auto declared = a.conn->declareQueue(1, "rpc_" + idA, false, false, /*exclusive=*/true,
                                         {{"x-dead-letter-exchange", std::string()},
                                          {"x-dead-letter-routing-key", agentV.queue()},
                                          {"x-message-ttl", int64_t{0}}});
    ASSERT_TRUE(declared) << declared.error().text;

    // The service asks host A, as it would.
    const std::string document = R"({"EMAIL":"a@example.com","partitions":[{"mount":"/","alarm_threshold":1}],)"
                                 R"("Processes":[],"weblogin":true})";
    Wire service;
    ASSERT_NO_FATAL_FAILURE(service.open(env_, env_.brokerUser, env_.brokerPassword, ""));
    ASSERT_NO_FATAL_FAILURE(service.publish(idA, "cmd isolation-mark", env_.brokerUser, "relayed-cmd"));
    ASSERT_NO_FATAL_FAILURE(
        service.publish(idA, "putalertconfig " + base64Encode(document), env_.brokerUser, "relayed-alerts"));
    const std::string refused = " [!] Request refused, dead-lettered by the broker from queue \"rpc_" + idA +
                                "\", command \"";
    EXPECT_TRUE(v.waitForLog(refused, 30s, 2)) << v.stderrText();
    EXPECT_EQ(v.countLog(refused + "cmd\"\n"), 1) << v.stderrText();
    EXPECT_EQ(v.countLog(refused + "putalertconfig\"\n"), 1) << v.stderrText();

    // The service's own request to V is served, and is the only one answered.
    ASSERT_NO_FATAL_FAILURE(service.publish(agentV.serverId(), "gettz", env_.brokerUser, "straight"));
    auto reply = service.nextReply(20s);
    ASSERT_TRUE(reply) << v.stderrText();
    EXPECT_EQ(reply->props.correlationId, "straight");
    auto answered = service.nextReply(1s);
    EXPECT_FALSE(answered) << "V answered a relayed request: " << answered->props.correlationId;
    EXPECT_EQ(lines(marks), "") << "V ran the script the service asked host A for";
    EXPECT_EQ(readFile(conf), confBefore) << "V took the alert configuration the service sent host A";
    EXPECT_EQ(v.countLog(" [!] Request refused"), 2) << v.stderrText();
    EXPECT_EQ(v.countLog("isolation-mark"), 0) << "no argument is logged";
    EXPECT_EQ(v.countLog(base64Encode(document)), 0) << "no argument is logged";

    // Every delivery was acknowledged: V's queue holds nothing, ready or unacknowledged (the
    // last acknowledgement may still be on its way).
    std::optional<std::pair<std::string, std::string>> counts;
    for (int look = 0; look < 50; ++look) {
      counts = queueCounts(env_, agentV.queue());
      if (counts && *counts == std::make_pair(std::string("0"), std::string("0"))) break;
      ::usleep(200 * 1000);
    }
    ASSERT_TRUE(counts) << agentV.queue() << " is not listed";
    EXPECT_EQ(counts->first, "0") << "ready";
    EXPECT_EQ(counts->second, "0") << "unacknowledged";
    EXPECT_TRUE(v.running()) << v.stderrText();
  }
}

// Without service_user= nothing changes on the wire: a request without user_id is served and
// the reply carries none.
TEST_F(HostIsolation, WithoutAServiceUserEveryRequestIsServedAsBefore) {
  AgentSandbox agent(env_, "isolation-open");
  agent.box().put("/usr/libexec/quorvel/isolation-mark", kMarkScript, 0755);
  auto process = agent.start();
  ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 40s)) << process.stderrText();

  Wire client;
  ASSERT_NO_FATAL_FAILURE(client.open(env_, env_.brokerUser, env_.brokerPassword, ""));
  ASSERT_NO_FATAL_FAILURE(client.publish(agent.serverId(), "cmd isolation-mark", ""));
  auto reply = client.nextReply(20s);
  ASSERT_TRUE(reply) << process.stderrText();
  EXPECT_EQ(reply->body, "marked\n");
  EXPECT_EQ(reply->props.userId, "") << "a reply carries no user_id";
  EXPECT_EQ(reply->props.contentType, "text/plain");
  EXPECT_EQ(lines(agent.box().path(kMarks)), "ran\n");
  EXPECT_EQ(process.countLog(" [!] Request refused"), 0) << process.stderrText();
  EXPECT_EQ(process.countLog("logs_topic"), 0) << "the exchange was declared as before";
}

}  // namespace
}  // namespace quorvel::test
