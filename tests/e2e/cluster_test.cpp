// Agents against a three-node cluster behind one name (services.sh cluster-start): every
// agent's sandbox resolves the name to the three nodes' addresses, in the order node 1, 2, 3.
// The test plays the service on node 3, which it never stops: its own process resolves the name
// to node 3 only. Node 2 is the one stopped, node 1 the one silenced (first in every agent's
// /etc/hosts, so an agent that tries the addresses in their order always meets it first).
// Labelled cluster and exclusive: the cases change the cluster's state, one at a time, and each
// leaves it whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amqp/connection.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/cluster_support.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = " [*] Awaiting requests";
constexpr auto kRestartDelay = 10s;  // RestartSec= of debian/quorvel-network-agent.service
constexpr int kServiceNode = 3;
constexpr int kStoppedNode = 2;
constexpr int kSilentNode = 1;

struct ClusterAgent {
  std::unique_ptr<AgentSandbox> box;
  std::optional<SandboxProcess> process;
};

class ClusterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = HarnessEnv::loadCluster();
    if (!loaded && std::getenv("QUORVEL_TEST_CLUSTER_ENV") == nullptr) GTEST_SKIP() << loaded.error().text;
    ASSERT_TRUE(loaded) << loaded.error().text;  // a cluster that was meant to run
    env_ = *loaded;
    ASSERT_EQ(env_.clusterAddresses.size(), 3u);
    // Before any thread exists: unshare refuses a process with more than one.
    auto here = resolveClusterHere(env_, {env_.clusterAddresses[kServiceNode - 1]});
    ASSERT_TRUE(here) << here.error().text;
    auto client = rpc::RpcClient::connect(endpointOf(env_));
    ASSERT_TRUE(client) << client.error().text;
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    agents_.clear();
    if (silenced_) {
      EXPECT_TRUE(env_.runClusterNode("unsilence", kSilentNode));
    }
    if (stopped_) {
      EXPECT_TRUE(env_.runClusterNode("start", kStoppedNode));
    }
  }

  // `count` more agents, each started at once; waits until every one of them serves.
  // Returns the indexes of the new ones.
  std::vector<size_t> startAgents(int count) {
    std::vector<size_t> added;
    for (int i = 0; i < count; ++i) {
      const std::string tag =
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::to_string(agents_.size());
      auto box = std::make_unique<AgentSandbox>(env_, tag);
      box->box().put("/etc/hosts", clusterHosts(env_, env_.clusterAddresses));
      box->box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"),
                     0755);
      agents_.push_back(ClusterAgent{std::move(box), std::nullopt});
      added.push_back(agents_.size() - 1);
    }
    for (size_t i : added) start(agents_[i]);
    for (size_t i : added) expectServing(agents_[i]);
    return added;
  }

  void start(ClusterAgent& agent) {
    agent.process.reset();
    agent.process.emplace(agent.box->start());
  }

  // Each start of an agent has its own 30 s to connect, or it exits with status 1.
  void expectServing(ClusterAgent& agent) {
    EXPECT_TRUE(agent.process->waitForLog(kReady, 60s)) << agent.process->stderrText();
  }

  std::map<std::string, Placement> where() {
    auto found = placements(env_);
    EXPECT_TRUE(found) << found.error().text;
    return found ? *found : std::map<std::string, Placement>{};
  }

  // The node serving each of the given agents, after checking that its queue is on that node
  // too (client-local placement) and that it answers a request.
  std::map<size_t, int> nodesOf(const std::vector<size_t>& which) {
    const auto placed = where();
    std::map<size_t, int> nodes;
    for (size_t i : which) {
      const std::string queue = agents_[i].box->queue();
      auto it = placed.find(queue);
      if (it == placed.end()) {
        ADD_FAILURE() << queue << " has no consumer\n" << agents_[i].process->stderrText();
        continue;
      }
      EXPECT_NE(it->second.connectionNode, 0) << queue;
      EXPECT_EQ(it->second.queueNode, it->second.connectionNode) << queue << ": the queue is where its agent is";
      nodes[i] = it->second.connectionNode;
      auto reply = client_->call(agents_[i].box->serverId(), "gettz", 30s);
      EXPECT_TRUE(reply) << queue << ": " << (reply ? "" : reply.error().text);
    }
    return nodes;
  }

  std::vector<size_t> all() const {
    std::vector<size_t> every;
    for (size_t i = 0; i < agents_.size(); ++i) every.push_back(i);
    return every;
  }

  HarnessEnv env_;
  std::optional<rpc::RpcClient> client_;
  std::vector<ClusterAgent> agents_;
  bool stopped_ = false;
  bool silenced_ = false;
};

std::map<int, int> countPerNode(const std::map<size_t, int>& nodes) {
  std::map<int, int> counts;
  for (const auto& [agent, node] : nodes) ++counts[node];
  return counts;
}

// Runs openssl s_client against one node's address, checking the certificate for `name`; true
// when the TLS 1.2 session was accepted (with 1.3 a refused client certificate shows only later).
bool tlsAccepted(const HarnessEnv& cluster, const std::string& address, const std::string& name,
                 const std::string& cert, const std::string& key) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", address + ":" + std::to_string(cluster.brokerPort),
                                "-verify_hostname", name, "-verify_return_error", "-tls1_2", "-CAfile", cluster.ca,
                                "-brief"};
  if (!cert.empty()) argv.insert(argv.end(), {"-cert", cert, "-key", key});
  auto run = runCommand(argv);
  return run && run->status == 0;
}

// Every node: mutual TLS under the cluster's one name, the test users only, and the service's
// quorum queue with a replica on each node.
TEST_F(ClusterE2e, EveryNodeServesTheOneNameWithTheHarnessUsers) {
  for (const std::string& address : env_.clusterAddresses) {
    EXPECT_TRUE(tlsAccepted(env_, address, env_.brokerHost, env_.clientCert, env_.clientKey)) << address;
    EXPECT_FALSE(tlsAccepted(env_, address, address, env_.clientCert, env_.clientKey))
        << address << ": the certificate names no address";
    EXPECT_FALSE(tlsAccepted(env_, address, "localhost", env_.clientCert, env_.clientKey))
        << address << ": the single broker's name is not the cluster's";
    EXPECT_FALSE(tlsAccepted(env_, address, env_.brokerHost, env_.rogueCert, env_.rogueKey))
        << address << ": a client certificate of another CA";
    EXPECT_FALSE(tlsAccepted(env_, address, env_.brokerHost, "", "")) << address << ": no client certificate";
  }
  auto users = env_.runRabbitmqctl({"list_users"});
  ASSERT_TRUE(users && users->status == 0) << (users ? users->err : users.error().text);
  EXPECT_NE(users->out.find(env_.brokerUser), std::string::npos) << users->out;
  EXPECT_EQ(users->out.find("guest"), std::string::npos) << users->out;
  auto queues = env_.runRabbitmqctl({"list_queues", "name", "type", "members"});
  ASSERT_TRUE(queues && queues->status == 0) << (queues ? queues->err : queues.error().text);
  const auto row = queues->out.find(env_.clusterQueue + "\tquorum\t");
  ASSERT_NE(row, std::string::npos) << queues->out;
  const std::string members = queues->out.substr(row, queues->out.find('\n', row) - row);
  for (const std::string& node : env_.clusterNodes) EXPECT_NE(members.find(node), std::string::npos) << members;
}

// Agents started against the one name land on every node. Each node gets one in three of them
// on average; with 24 agents a node stays empty about once in 5,000 runs.
TEST_F(ClusterE2e, AgentsOfOneNameSpreadOverEveryNode) {
  startAgents(24);
  const auto counts = countPerNode(nodesOf(all()));
  for (int node = 1; node <= 3; ++node) {
    EXPECT_GE(counts.count(node) ? counts.at(node) : 0, 1) << "node " << node << " serves none of 24 agents";
  }
}

// A node stops: its agents exit with status 1 and the others go on; started again after the
// unit's restart delay they are served by the other nodes, answer requests and publish events
// into the service's quorum queue. Once the node is back, new agents land on it again.
TEST_F(ClusterE2e, AStoppedNodesAgentsComeBackOnTheOthers) {
  std::map<size_t, int> nodes;
  std::vector<size_t> onStopped;
  // Enough agents that a few are on the node to stop.
  while (onStopped.size() < 2 && agents_.size() < 30) {
    auto added = startAgents(6);
    for (const auto& [agent, node] : nodesOf(added)) {
      nodes[agent] = node;
      if (node == kStoppedNode) onStopped.push_back(agent);
    }
    if (HasFailure()) return;
  }
  ASSERT_GE(onStopped.size(), 2u) << "the agents do not spread over the nodes";

  stopped_ = true;
  ASSERT_TRUE(env_.runClusterNode("stop", kStoppedNode));
  for (size_t i : onStopped) {
    auto status = agents_[i].process->waitExit(40s);
    ASSERT_TRUE(status.has_value()) << "still running 40 s after its node stopped";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(agents_[i].process->countLog("connection closed <nil>\n"), 1) << agents_[i].process->stderrText();
  }
  for (const auto& [i, node] : nodes) {
    if (node != kStoppedNode) {
      EXPECT_TRUE(agents_[i].process->running()) << "node " << node << " still runs";
    }
  }

  // The service's consumer of its quorum queue (replicas on every node; one is gone now).
  amqp::AmqpEndpoint service = endpointOf(env_);
  service.heartbeatSeconds = 0;
  auto events = amqp::AmqpConnection::connect(service);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_TRUE(events->openChannel(1));
  auto consumer = events->consume(1, env_.clusterQueue, true);
  ASSERT_TRUE(consumer) << consumer.error().text;

  std::this_thread::sleep_for(kRestartDelay);
  for (size_t i : onStopped) start(agents_[i]);
  for (size_t i : onStopped) expectServing(agents_[i]);
  for (const auto& [i, node] : nodesOf(onStopped)) {
    EXPECT_NE(node, kStoppedNode) << agents_[i].box->queue();
  }

  // A backup run publishes its upload address request on logs_topic/alerts.
  std::set<std::string> waiting;
  for (size_t i : onStopped) {
    auto reply = client_->call(agents_[i].box->serverId(), "startbackup", 30s);
    ASSERT_TRUE(reply) << reply.error().text;
    waiting.insert(R"({"serverid":")" + agents_[i].box->serverId() + R"(","type":"backup","item":"requestBackupLink")");
  }
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < giveUp) {
    auto event = events->wait(1s);
    ASSERT_TRUE(event) << event.error().text;
    if (auto* message = std::get_if<amqp::AmqpMessage>(&*event)) {
      std::erase_if(waiting, [&](const std::string& prefix) { return message->body.starts_with(prefix); });
    }
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " events did not reach " << env_.clusterQueue << ", e.g. "
                               << *waiting.begin();
  events->close();

  // The node back: agents started from now on may be served by it again.
  ASSERT_TRUE(env_.runClusterNode("start", kStoppedNode));
  stopped_ = false;
  int onBack = 0;
  for (int round = 0; round < 4 && onBack == 0; ++round) {
    for (const auto& [i, node] : nodesOf(startAgents(6))) onBack += node == kStoppedNode ? 1 : 0;
    if (HasFailure()) return;
  }
  EXPECT_GE(onBack, 1) << "no new agent of 24 on the node that came back";
}

// A node whose address is silent (its packets dropped, as a hung host or a lost route would
// leave it) costs each start a share of the connect limit only: every start reaches a live node.
TEST_F(ClusterE2e, StartsPastASilentNodeReachALiveOne) {
  silenced_ = true;
  ASSERT_TRUE(env_.runClusterNode("silence", kSilentNode));
  auto first = startAgents(6);
  for (const auto& [i, node] : nodesOf(first)) EXPECT_NE(node, kSilentNode) << agents_[i].box->queue();
  // The same agents once more: twelve starts in all, each with an order of its own.
  for (size_t i : first) agents_[i].process->kill();
  for (size_t i : first) start(agents_[i]);
  for (size_t i : first) expectServing(agents_[i]);
  for (const auto& [i, node] : nodesOf(first)) EXPECT_NE(node, kSilentNode) << agents_[i].box->queue();
}

}  // namespace
}  // namespace quorvel::test
