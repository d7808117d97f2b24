// Stand-ins shared by the alarm unit tests: a publisher that keeps what it is given and a
// process runner that answers pidof from a table.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/publisher.h"
#include "common/process.h"

namespace quorvel::test {

class RecordingPublisher final : public core::EventPublisher {
 public:
  // EventPublisher
  void publishEvent(std::string body) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(body));
  }
  // The events published since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// pidof answers "running" for the names set true in `running`; any other program fails to start.
class PidofRunner final : public ProcessRunner {
 public:
  std::map<std::string, bool> running;
  std::vector<std::string> asked;  // names looked up, in order

  // ProcessRunner
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits&) override {
    if (program.find("pidof") == std::string::npos || args.size() != 1) return fail("not found");
    asked.push_back(args[0]);
    ProcessOutcome out;
    out.exitStatus = running[args[0]] ? 0 : 1;
    return out;
  }
};

}  // namespace quorvel::test
