// The alarm soak (tests/soak/soak_run.h): for a few minutes a seeded generator throws faults at a
// few agents and changes what their checks watch; then every change must have been delivered at
// least once and at most twice, every trunk limit must be back, and nothing else may arrive.
//
// Run by hand, never in CI (root, the test services, its own network namespace, ~8 minutes by
// default):
//   ip netns exec q-N env QUORVEL_TEST_ENV=/tmp/q-N-svc/env build/default/bench/alarm_soak
//       [--seed S] [--minutes M | --seconds S] [--agents N] [--restart-delay SECONDS] [--quiet]
// The seed is printed first: the same seed draws the same faults and changes again (their
// timing still follows the agents). Exit status 0 when it passed, 1 when it found a problem,
// 2 when it could not run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/soak/soak_run.h"

namespace {

bool number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorvel::soak::SoakOptions options;
  options.seed = std::random_device{}() % 1000000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    double value = 0;
    const bool hasValue = i + 1 < argc && number(argv[i + 1], value);
    if (arg == "--quiet") {
      options.verbose = false;
    } else if (arg == "--seed" && hasValue && value >= 0) {
      options.seed = static_cast<std::uint64_t>(value);
      ++i;
    } else if (arg == "--minutes" && hasValue && value > 0 && value <= 240) {
      options.duration = std::chrono::seconds(static_cast<long long>(value * 60));
      ++i;
    } else if (arg == "--seconds" && hasValue && value > 0 && value <= 14400) {
      options.duration = std::chrono::seconds(static_cast<long long>(value));
      ++i;
    } else if (arg == "--agents" && hasValue && value >= 1 && value <= 8) {
      options.agents = static_cast<int>(value);
      ++i;
    } else if (arg == "--restart-delay" && hasValue && value >= 0.1 && value <= 60) {
      options.restartDelay = std::chrono::milliseconds(static_cast<long long>(value * 1000));
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: alarm_soak [--seed S] [--minutes M (<= 240) | --seconds S] [--agents N (1-8)] "
                   "[--restart-delay SECONDS] [--quiet]\n");
      return 2;
    }
  }
  std::printf("alarm soak: seed %llu, %lld s of faults, %d agents, restart delay %.1f s\n",
              static_cast<unsigned long long>(options.seed), static_cast<long long>(options.duration.count()),
              options.agents, static_cast<double>(options.restartDelay.count()) / 1000.0);
  auto outcome = quorvel::soak::runSoak(options, stdout);
  if (!outcome) {
    std::fprintf(stderr, "alarm soak: %s\n", outcome.error().text.c_str());
    return 2;
  }
  std::printf("\n%s", quorvel::soak::figuresText(options, *outcome).c_str());
  if (outcome->passed()) {
    std::printf("PASSED\n");
    return 0;
  }
  std::printf("FAILED: %zu problems\n", outcome->problems.size());
  for (const std::string& p : outcome->problems) std::printf("  %s\n", p.c_str());
  return 1;
}
