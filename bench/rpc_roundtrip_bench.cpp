// Round trips through the real broker: the agent against a minimal echo consumer built on the
// same AMQP wrapper, measured side by side in one run, so that only the ratio counts.
//
//   1. sequential: N requests to each, interleaved (agent, echo, agent, ...), median and 90th
//      percentile of each, and the agent/echo ratio of the medians;
//   2. pipelined: 10,000 requests to the agent published at once, then every reply collected;
//      each correlation id must come back exactly once (exit status 1 otherwise); with a
//      baseline (below), five bursts to each agent in turn and the median time of each.
//
// Needs root and the test services: QUORVEL_TEST_ENV=<state>/env bench/rpc_roundtrip_bench [N]
//
// With QUORVEL_BASELINE_AGENT_BIN naming another build of the agent (an earlier commit's), that
// build runs beside this one in the same run: the sequential rounds ask agent, echo and baseline
// in turn (each round starting one further on), both agents get the pipelined burst, and the
// ratio this/baseline of each figure is printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// Sends `pipelined` requests to `serverId` at once and collects every reply: the seconds it
// took, or nothing when a reply was lost or came twice.
std::optional<double> pipelinedRun(quorvel::rpc::RpcClient& client, const std::string& serverId, const char* name,
                                   int pipelined) {
  std::set<std::string> pending;
  auto start = SteadyClock::now();
  for (int i = 0; i < pipelined; ++i) {
    std::string id = "p" + std::to_string(i);
    if (!client.post(serverId, "gettz", id)) return std::nullopt;
    pending.insert(id);
  }
  int answered = 0, unexpected = 0;
  while (!pending.empty()) {
    auto reply = client.nextReply(30s);
    if (!reply || !reply->has_value()) break;
    if (pending.erase((*reply)->correlationId) == 1) ++answered;
    else ++unexpected;
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("pipelined gettz, %s: %d sent, %d answered, %zu lost, %d unexpected, %.2f s (%.0f requests/s)\n", name,
              pipelined, answered, pending.size(), unexpected, seconds, answered / seconds);
  if (!pending.empty() || unexpected != 0) return std::nullopt;
  return seconds;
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
  // The other build: AgentSandbox installs the binary that QUORVEL_AGENT_BIN names.
  std::optional<quorvel::test::AgentSandbox> baseline;
  std::optional<quorvel::test::SandboxProcess> baselineProcess;
  if (const char* other = std::getenv("QUORVEL_BASELINE_AGENT_BIN"); other != nullptr && *other != '\0') {
    const char* mine = std::getenv("QUORVEL_AGENT_BIN");
    const std::string saved = mine != nullptr ? mine : "";
    ::setenv("QUORVEL_AGENT_BIN", other, 1);
    baseline.emplace(*env, "bench-baseline");
    if (mine != nullptr) ::setenv("QUORVEL_AGENT_BIN", saved.c_str(), 1);
    else ::unsetenv("QUORVEL_AGENT_BIN");
    baselineProcess.emplace(baseline->start());
    if (!baselineProcess->waitForLog(" [*] Awaiting requests", 40s)) {
      std::fprintf(stderr, "baseline agent did not start:\n%s\n", baselineProcess->stderrText().c_str());
      return 2;
    }
  }
  const std::string echoId = "echo" + std::to_string(::getpid());
  EchoConsumer echo(*env, "rpc_" + echoId);
  auto client = quorvel::rpc::RpcClient::connect(endpointOf(*env));
  if (!client) return 2;

  std::vector<std::string> ids{agent.serverId(), echoId};
  if (baseline) ids.push_back(baseline->serverId());
  std::vector<std::vector<double>> ms(ids.size());
  for (int i = 0; i < rounds + 20; ++i) {  // the first 20 of each warm up
    for (size_t turn = 0; turn < ids.size(); ++turn) {
      const size_t which = (turn + static_cast<size_t>(i)) % ids.size();  // no target always follows the same one
      auto start = SteadyClock::now();
      auto reply = client->call(ids[which], "gettz", 30s);
      double took = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (!reply) {
        std::fprintf(stderr, "call failed: %s\n", reply.error().text.c_str());
        return 1;
      }
      if (i >= 20) ms[which].push_back(took);
    }
  }
  double agentMedian = percentile(ms[0], 0.5), echoMedian = percentile(ms[1], 0.5);
  std::printf("sequential gettz, %d each: agent median %.3f ms (p90 %.3f), echo median %.3f ms (p90 %.3f), "
              "ratio %.3f\n",
              rounds, agentMedian, percentile(ms[0], 0.9), echoMedian, percentile(ms[1], 0.9),
              agentMedian / echoMedian);
  if (baseline) {
    double baseMedian = percentile(ms[2], 0.5);
    std::printf("sequential gettz, baseline agent median %.3f ms (p90 %.3f), ratio to echo %.3f; "
                "this/baseline: median %.3f, p90 %.3f\n",
                baseMedian, percentile(ms[2], 0.9), baseMedian / echoMedian, agentMedian / baseMedian,
                percentile(ms[0], 0.9) / percentile(ms[2], 0.9));
  }

  if (!baseline) return pipelinedRun(*client, agent.serverId(), "agent", pipelined) ? 0 : 1;
  // A burst is over in a fraction of a second, so one says little on a shared machine: five
  // each, taking turns at going first, and the medians.
  std::vector<double> mine, base;
  for (int burst = 0; burst < 5; ++burst) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool baselineNow = (turn + burst) % 2 == 1;
      auto seconds = pipelinedRun(*client, baselineNow ? baseline->serverId() : agent.serverId(),
                                  baselineNow ? "baseline agent" : "agent", pipelined);
      if (!seconds) return 1;
      (baselineNow ? base : mine).push_back(*seconds);
    }
  }
  std::printf("pipelined gettz, median of 5: agent %.3f s, baseline agent %.3f s, this/baseline %.3f\n",
              percentile(mine, 0.5), percentile(base, 0.5), percentile(mine, 0.5) / percentile(base, 0.5));
  return 0;
}
