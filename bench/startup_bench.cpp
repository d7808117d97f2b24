// Start-up of the agent: from the start of the program in its sandbox to its " [*] Awaiting
// requests" line, against the test broker and database. The first round is a first start (it
// creates the configuration file); the others are restarts of the same host, as a service
// manager does them. Reports minimum, median and maximum of the restarts; the machine's load
// moves the figures, so compare medians of runs made side by side.
//
// Needs root and the test services:
//   QUORVEL_TEST_ENV=<state>/env bench/startup_bench [rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using SteadyClock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  auto env = quorvel::testing::HarnessEnv::load();
  if (!env) {
    std::fprintf(stderr, "no test services: %s\n", env.error().text.c_str());
    return 2;
  }
  quorvel::testing::AgentSandbox agent(*env, "startup-bench");
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    auto process = agent.start();
    bool ready = false;
    while (!ready && SteadyClock::now() - start < 40s && process.running()) {
      ready = quorvel::testing::readFile(process.stderrPath()).find(" [*] Awaiting requests") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(1ms);
    }
    const double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (!ready) {
      std::fprintf(stderr, "agent did not come up:\n%s\n", process.stderrText().c_str());
      return 1;
    }
    process.kill();
    if (round == 0) {
      std::printf("first start %.1f ms\n", elapsed);
    } else {
      ms.push_back(elapsed);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("restarts, %zu rounds: min %.1f ms, median %.1f ms, max %.1f ms\n", ms.size(), ms.front(),
              ms[ms.size() / 2], ms.back());
  return 0;
}
