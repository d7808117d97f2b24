// What the check state suites share: a process of a name of its own that the test stops and
// starts again (the process check's real pidof finds it), the agent's check state file as it
// stands, a web login line dated now, and pages written into a tmpfs of the agent's namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/alarms/check_state.h"
#include "tests/support/sandbox.h"

namespace quorvel::test {

inline constexpr const char* kCheckState = "/var/lib/quorvel/check-state.json";

class NamedProcess {
 public:
  // A copy of sleep at `path`, whose file name is the process name; started at once.
  explicit NamedProcess(const std::string& path);
  ~NamedProcess() { stop(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  bool start();
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// The sandbox's check state file as the agent last wrote it; nothing while it is missing or not
// sound.
std::optional<alarms::CheckState> checkStateIn(const Sandbox& box);
// Waits up to `timeout` until the file holds a state that `want` accepts.
std::optional<alarms::CheckState> waitForCheckState(const Sandbox& box,
                                                    const std::function<bool(const alarms::CheckState&)>& want,
                                                    std::chrono::milliseconds timeout);

// A successful web login of `user` from 10.1.2.3., dated now; `stamp` gets the time stamp as the
// alarm's value carries it ("2026 Jan 5 09:07:03").
std::string loginLineNow(const std::string& user, std::string& stamp);

// Replaces `path` with a file of `pages` pages of 4 KiB.
bool writePages(const std::string& path, std::size_t pages);

}  // namespace quorvel::test
