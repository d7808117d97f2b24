// Round trips through the real broker: the agent against a minimal echo consumer built on the
// same AMQP wrapper, measured side by side in one run, so that only the ratio counts.
//
//   1. sequential: N requests to each, interleaved (agent, echo, agent, ...), median and 90th
//      percentile of each, and the agent/echo ratio of the medians;
//   2. pipelined: 10,000 requests to the agent published at once, then every reply collected;
//      each correlation id must come back exactly once (exit status 1 otherwise).
//
// Needs root and the test services: QUORVEL_TEST_ENV=<state>/env bench/rpc_roundtrip_bench [N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "amqp/connection.h"
#include "tests/e2e/agent_sandbox.h"
#include "tools/rpc_client.h"

namespace {

using namespace std::chrono_literals;
using quorvel::amqp::AmqpConnection;
using quorvel::test::endpointOf;
using quorvel::test::HarnessEnv;
using SteadyClock = std::chrono::steady_clock;


// Consumes its queue with explicit acknowledgement and answers "0" to every request, from
// one task: the least any consumer on this library can do per request.
class EchoConsumer {
 public:
  EchoConsumer(const HarnessEnv& env, const std::string& queue) {
    auto conn = AmqpConnection::connect(endpointOf(env));
    if (!conn || !conn->openChannel(1) || !conn->declareQueue(1, queue, false, true, false) ||
        !conn->consume(1, queue, false)) {
      std::fprintf(stderr, "echo consumer cannot start\n");
      std::exit(1);
    }
    conn_.emplace(std::move(*conn));
    thread_ = std::thread([this] {
      while (!stop_) {
        auto event = conn_->wait(100ms);
        if (!event) return;
        auto* m = std::get_if<quorvel::amqp::AmqpMessage>(&*event);
        if (m == nullptr) continue;
        quorvel::amqp::MessageProps props;
        props.contentType = "text/plain";
        props.correlationId = m->props.correlationId;
        (void)conn_->publish(1, "", m->props.replyTo, "0", props);
        (void)conn_->ack(1, m->deliveryTag);
      }
    });
  }
  ~EchoConsumer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::optional<AmqpConnection> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  const int pipelined = 10000;
  auto env = HarnessEnv::load();
  if (!env) {
    std::fprintf(stderr, "no test services: %s\n", env.error().text.c_str());
    return 2;
  }

  quorvel::test::AgentSandbox agent(*env, "bench");
  auto process = agent.start();
  if (!process.waitForLog(" [*] Awaiting requests", 40s)) {
    std::fprintf(stderr, "agent did not start:\n%s\n", process.stderrText().c_str());
    return 2;
  }
  const std::string echoId = "echo" + std::to_string(::getpid());
  EchoConsumer echo(*env, "rpc_" + echoId);
  auto client = quorvel::rpc::RpcClient::connect(endpointOf(*env));
  if (!client) return 2;

  std::vector<double> agentMs, echoMs;
  for (int i = 0; i < rounds + 20; ++i) {  // the first 20 of each warm up
    for (int which = 0; which < 2; ++which) {
      const std::string& id = which == 0 ? agent.serverId() : echoId;
      auto start = SteadyClock::now();
      auto reply = client->call(id, "gettz", 30s);
      double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (!reply) {
        std::fprintf(stderr, "call failed: %s\n", reply.error().text.c_str());
        return 1;
      }
      if (i >= 20) (which == 0 ? agentMs : echoMs).push_back(ms);
    }
  }
  double agentMedian = percentile(agentMs, 0.5), echoMedian = percentile(echoMs, 0.5);
  std::printf("sequential gettz, %d each: agent median %.3f ms (p90 %.3f), echo median %.3f ms (p90 %.3f), "
              "ratio %.3f\n",
              rounds, agentMedian, percentile(agentMs, 0.9), echoMedian, percentile(echoMs, 0.9),
              agentMedian / echoMedian);

  std::set<std::string> pending;
  auto start = SteadyClock::now();
  for (int i = 0; i < pipelined; ++i) {
    std::string id = "p" + std::to_string(i);
    if (!client->post(agent.serverId(), "gettz", id)) return 1;
    pending.insert(id);
  }
  int answered = 0, unexpected = 0;
  while (!pending.empty()) {
    auto reply = client->nextReply(30s);
    if (!reply || !reply->has_value()) break;
    if (pending.erase((*reply)->correlationId) == 1) ++answered;
    else ++unexpected;
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("pipelined gettz: %d sent, %d answered, %zu lost, %d unexpected, %.2f s (%.0f requests/s)\n",
              pipelined, answered, pending.size(), unexpected, seconds, answered / seconds);
  return pending.empty() && unexpected == 0 ? 0 : 1;
}
