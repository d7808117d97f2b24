// Start-up of the agent: from the start of the program in its sandbox to its " [*] Awaiting
// requests" line, against the test broker and database, beside a baseline measured in the same
// run: bench/bare_client, which only logs in to the broker over TLS, declares the queue and the
// exchange and registers its consumer, started the same way from the same sandbox. The first
// agent round is a first start (it creates the configuration file); the others are restarts of
// the same host, as a service manager does them, interleaved with the baseline's rounds.
// Reports minimum, median and maximum of each and the ratio of the medians; the machine's load
// moves the figures, so only the ratio counts.
//
// Needs root and the test services:
//   QUORVEL_TEST_ENV=<state>/env bench/startup_bench [rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Milliseconds from the start of `argv` in the sandbox to its ready line; nothing when it did
// not come within 40 s (its log is printed).
std::optional<double> timeToReady(quorvel::test::AgentSandbox& agent, const std::vector<std::string>& argv) {
  const auto start = SteadyClock::now();
  auto process = argv.empty() ? agent.start() : agent.box().start(argv);
  bool ready = false;
  while (!ready && SteadyClock::now() - start < 40s && process.running()) {
    ready = quorvel::test::readFile(process.stderrPath()).find(" [*] Awaiting requests") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(1ms);
  }
  const double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (!ready) {
    std::fprintf(stderr, "%s did not come up:\n%s\n", argv.empty() ? "agent" : argv[0].c_str(),
                 process.stderrText().c_str());
    return std::nullopt;
  }
  process.kill();
  return elapsed;
}

double report(const char* what, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%s, %zu rounds: min %.1f ms, median %.1f ms, max %.1f ms\n", what, ms.size(), ms.front(), median,
              ms.back());
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  auto env = quorvel::test::HarnessEnv::load();
  if (!env) {
    std::fprintf(stderr, "no test services: %s\n", env.error().text.c_str());
    return 2;
  }
  quorvel::test::AgentSandbox agent(*env, "startup-bench");
  agent.box().install(QUORVEL_BARE_CLIENT_BIN, "/usr/sbin/bare-client");
  const std::vector<std::string> bare = {"/usr/sbin/bare-client", "bare-" + agent.queue()};

  std::vector<double> restarts;
  std::vector<double> baseline;
  for (int round = 0; round < rounds; ++round) {
    auto took = timeToReady(agent, {});
    if (!took) return 1;
    if (round == 0) {
      std::printf("first start %.1f ms\n", *took);
      continue;
    }
    restarts.push_back(*took);
    auto base = timeToReady(agent, bare);
    if (!base) return 1;
    baseline.push_back(*base);
  }
  const double agentMedian = report("agent restarts", restarts);
  const double bareMedian = report("bare client (TLS login, queue, exchange, consumer)", baseline);
  std::printf("ratio of the medians: %.2f\n", agentMedian / bareMedian);
  return 0;
}
