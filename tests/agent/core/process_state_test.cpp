/*
 * Checks isServiceUp against scripted pidof outcomes, then against the host's real pidof. The
 * table drives a fake runner that records each call, so a case pins both the answer and which
 * paths were tried, in order. The second test needs pidof installed on the host.
 */
#include "agent/core/process_state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_runner.h"

namespace quorvel::core {
namespace {

using test::FakeRunner;

TEST(IsServiceUp, PidofStatusFromWhereverItIsInstalled) {
  struct Case {
    const char* why;
    std::string name;
    // A path without an entry stands for a pidof that is not installed, so the search moves on;
    // status 1 or a kill is an outcome and ends it.
    std::map<std::string, Result<ProcessOutcome>> answers;
    bool want;
    std::vector<std::string> tried;
  } cases[] = {
      {"found by /usr/sbin/pidof", "asterisk", {{"/usr/sbin/pidof", ProcessOutcome{"42\n", 0, 0}}}, true,
       {"/usr/sbin/pidof"}},
      {"Debian's /usr/bin/pidof after a missing /usr/sbin/pidof", "asterisk",
       {{"/usr/bin/pidof", ProcessOutcome{"42\n", 0, 0}}}, true, {"/usr/sbin/pidof", "/usr/bin/pidof"}},
      {"no such process: status 1", "nosuch", {{"/usr/bin/pidof", ProcessOutcome{"", 1, 0}}}, false,
       {"/usr/sbin/pidof", "/usr/bin/pidof"}},
      {"pidof killed", "asterisk", {{"/usr/sbin/pidof", ProcessOutcome{"", 0, 9}}}, false, {"/usr/sbin/pidof"}},
      {"no pidof anywhere", "asterisk", {}, false, {"/usr/sbin/pidof", "/usr/bin/pidof", "/bin/pidof", "/sbin/pidof"}},
      {"empty name runs nothing", "", {{"/usr/sbin/pidof", ProcessOutcome{"1\n", 0, 0}}}, false, {}},
      {"an option runs nothing", "-x", {{"/usr/sbin/pidof", ProcessOutcome{"1\n", 0, 0}}}, false, {}},
      {"a lone dash runs nothing", "-", {{"/usr/sbin/pidof", ProcessOutcome{"1\n", 0, 0}}}, false, {}},
  };
  for (auto& c : cases) {
    // A fresh runner per case keeps recorded calls from leaking into the next comparison.
    FakeRunner runner;
    runner.answers = c.answers;
    EXPECT_EQ(isServiceUp(runner, c.name), c.want) << c.why;
    std::vector<std::string> tried;
    for (const auto& [program, args] : runner.calls) {
      tried.push_back(program);
      EXPECT_EQ(args, std::vector<std::string>{c.name}) << c.why << ": the name is the only argument";
    }
    for (const auto& limits : runner.limits) EXPECT_EQ(limits.time, kPidofLimits.time) << c.why;
    // For rejected names both loops above have nothing to visit, so this comparison alone proves
    // that no program was started.
    EXPECT_EQ(tried, c.tried) << c.why;
  }
}

TEST(IsServiceUp, RealPidofOnThisHost) {
  SystemProcessRunner runner;
  // The name must match this test's executable, so renaming the binary breaks the expectation.
  EXPECT_TRUE(isServiceUp(runner, "core_tests")) << "this test program runs";
  EXPECT_FALSE(isServiceUp(runner, "quorvel-no-such-process"));
}

}  // namespace
}  // namespace quorvel::core
