// The one way both programs start outside programs: an argument vector, never a shell.
// Callers hold a ProcessRunner& so that tests can hand them a fake; main() builds the
// SystemProcessRunner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// How a program that did start came to its end, and what it wrote to standard output.
struct ProcessOutcome {
  std::string output;  // standard output, whole
  int exitStatus = 0;  // valid when signal == 0
  int signal = 0;      // the signal that ended it, or 0 when it exited

  bool succeeded() const { return signal == 0 && exitStatus == 0; }
  // "exit status 3" or "signal: killed"-style text for log lines; empty on success.
  std::string errorText() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (a path; no search in PATH) with `args` as argv[1..], standard input from
  // /dev/null, standard error discarded, environment and working directory inherited, and
  // waits for its end. The error side means it could not be started at all (or, rarely, its
  // output could not be read).
  virtual Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args) = 0;

  // The same with `input` (at most kMaxProcessInput bytes) as the program's standard input,
  // followed by end of file. This is how a secret reaches a program: unlike the argument
  // vector, a pipe cannot be read by other users through /proc. Runners that have no use for
  // it (test fakes) need not override it.
  virtual Result<ProcessOutcome> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                              std::string_view input);
};

// Written into the pipe before the program starts, so it must fit without blocking.
inline constexpr std::size_t kMaxProcessInput = 4096;

class SystemProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args) override;
  Result<ProcessOutcome> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view input) override;

 private:
  // `input` null: standard input from /dev/null.
  Result<ProcessOutcome> start(const std::string& program, const std::vector<std::string>& args,
                               const std::string_view* input);
};

}  // namespace quorvel
