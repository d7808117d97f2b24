// A process runner that runs nothing: it records the programs it is asked to run and answers
// from a table by program path; a program not in the table cannot be started.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace quorvel::test {

class FakeRunner : public ProcessRunner {
 public:
  std::map<std::string, Result<ProcessOutcome>> answers;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  std::vector<ProcessLimits> limits;

  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits& given) override {
    calls.emplace_back(program, args);
    limits.push_back(given);
    auto it = answers.find(program);
    if (it == answers.end()) return fail("fork/exec " + program + ": No such file or directory");
    return it->second;
  }
};

}  // namespace quorvel::test
