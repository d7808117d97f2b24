// quorvelctl as the administrator runs it beside a sandboxed agent: inside the agent's mount
// namespace while it runs (where its /run/quorvel is), or in a namespace of its own over the
// same files once the agent is gone.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/harness_env.h"
#include "tests/support/sandbox.h"

namespace quorvel::test {

inline constexpr const char* kCtlPath = "/usr/sbin/quorvelctl";

struct CtlOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// In the mount namespace of the running process `pid`, as root or as nobody (setpriv).
inline CtlOutcome ctlInside(pid_t pid, const std::vector<std::string>& args, bool asNobody = false) {
  std::vector<std::string> argv{"nsenter", "--mount=/proc/" + std::to_string(pid) + "/ns/mnt", "--"};
  if (asNobody) argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.push_back(kCtlPath);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runCommand(argv);
  EXPECT_TRUE(run) << (run ? "" : run.error().text);
  if (!run) return {};
  // A sanitized build's report, which the sandbox looks for in what it starts itself.
  for (const char* marker : {"Sanitizer", "runtime error: "}) {
    EXPECT_EQ(run->err.find(marker), std::string::npos) << "quorvelctl wrote a sanitizer report:\n" << run->err;
  }
  return CtlOutcome{run->status, run->out, run->err};
}

// In a fresh namespace over the box's files.
inline CtlOutcome ctlAlone(Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kCtlPath};
  argv.insert(argv.end(), args.begin(), args.end());
  SandboxProcess ctl = box.start(argv);
  auto ended = ctl.waitExit(std::chrono::seconds(60));
  EXPECT_TRUE(ended) << "quorvelctl did not end";
  if (!ended) return {};
  return CtlOutcome{ended->code, ctl.stdoutText(), ctl.stderrText()};
}

// Fails the test when any output holds one of the secrets.
inline void expectNoSecret(const std::vector<std::string>& secrets, const std::string& text, const std::string& what) {
  for (const std::string& secret : secrets) {
    if (!secret.empty()) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " holds a secret:\n" << text;
    }
  }
}

inline std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::test
