// The one way both programs start outside programs: an argument vector, never a shell.
// Callers hold a ProcessRunner& so that tests can hand them a fake; main() builds the
// SystemProcessRunner.
//
// Every run is bounded by the caller's ProcessLimits: the child runs in a process group of
// its own, and at its time limit, or when its standard output grows past the cap, the whole
// group is killed and what was read until then is returned. The run ends when the child
// ends: descendants it left behind (a script's `daemon &`) may keep the output pipe open,
// but they neither hold the caller nor add to the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel {

// Bounds of one run, chosen by the caller for the program it starts.
struct ProcessLimits {
  std::chrono::milliseconds time;  // from the start until the process group is killed
  std::size_t output;              // bytes of standard output kept; one more kills the group
  // Bytes of the end of standard error kept in ProcessOutcome::errorTail, older ones dropped as
  // more come; 0: standard error goes to /dev/null. For a program whose failure the caller
  // wants to name in its log line.
  std::size_t errorTail = 0;
};

// Which bound, if any, made the runner kill the process group.
enum class ProcessStop { kNone, kTimeLimit, kOutputCap };

// How a program that did start came to its end, and what it wrote to standard output.
struct ProcessOutcome {
  std::string output;  // standard output, whole, or up to the moment the group was killed
  int exitStatus = 0;  // valid when signal == 0
  int signal = 0;      // the signal that ended it, or 0 when it exited
  ProcessStop stoppedBy = ProcessStop::kNone;
  std::string errorTail = {};  // the end of standard error, when ProcessLimits::errorTail asked for it

  bool succeeded() const { return stoppedBy == ProcessStop::kNone && signal == 0 && exitStatus == 0; }
  // "exit status 3", "signal: SIGTERM" or the limit that killed it, for log lines; empty on
  // success.
  std::string errorText() const;
  // The last line of errorTail that holds more than blanks, blanks around it removed and
  // control bytes shown as "?", so that it fits in a log line; empty when there is none.
  std::string lastErrorLine() const;
};

// Descriptors a child gets in place of the defaults. They stay the caller's: the child gets
// copies, made at the start whatever their close-on-exec flag.
struct ChildDescriptors {
  int input = -1;              // standard input; -1: /dev/null
  int output = -1;             // standard output; -1: a pipe read into ProcessOutcome::output
  std::vector<int> inherited;  // the child's descriptors 3, 4, ..., in this order
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (a path; no search in PATH) with `args` as argv[1..], standard input from
  // /dev/null, standard error discarded (or its end kept, see ProcessLimits), environment and working directory inherited, in a
  // process group of its own, and waits for its end within `limits`. The error side means it
  // could not be started at all (or, rarely, could not be watched).
  virtual Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessLimits& limits) = 0;

  // The same with `input` (at most kMaxProcessInput bytes) as the program's standard input,
  // followed by end of file. This is how a secret reaches a program: unlike the argument
  // vector, a pipe cannot be read by other users through /proc. Runners that have no use for
  // it (test fakes) need not override it.
  virtual Result<ProcessOutcome> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                              std::string_view input, const ProcessLimits& limits);

  // The same with the caller's descriptors as the child's standard input and output and as
  // further descriptors it inherits (a file the caller opened without following links, a pipe
  // holding a pass phrase). When `fds.output` is given, ProcessOutcome::output stays empty and
  // the output cap does not apply. Runners that have no use for it need not override it.
  virtual Result<ProcessOutcome> runWithDescriptors(const std::string& program, const std::vector<std::string>& args,
                                                    const ChildDescriptors& fds, const ProcessLimits& limits);
};

// Written into the pipe before the program starts, so it must fit without blocking.
inline constexpr std::size_t kMaxProcessInput = 4096;

// The read end of a close-on-exec pipe that holds `content` (at most kMaxProcessInput bytes)
// followed by end of file: how a secret reaches a child, as its standard input or as an
// inherited descriptor that it reads a pass phrase from.
Result<UniqueFd> pipeHolding(std::string_view content);

class SystemProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits& limits) override;
  Result<ProcessOutcome> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view input, const ProcessLimits& limits) override;
  Result<ProcessOutcome> runWithDescriptors(const std::string& program, const std::vector<std::string>& args,
                                            const ChildDescriptors& fds, const ProcessLimits& limits) override;
};

}  // namespace quorvel
