// Starting a child with posix_spawn rather than fork: the agent has several threads, and
// after fork only async-signal-safe calls are allowed in the child, so everything the child
// needs (argument vector, pipe, file actions) is made before the spawn, and glibc's
// posix_spawn (clone with CLONE_VFORK) reports a failed exec back as its return value.
//
// The output pipe is made close-on-exec; the child gets it as descriptor 1 through dup2 (or the
// caller's descriptor in its place, and the caller's inherited ones as 3, 4, ...) and every
// other descriptor is closed in the child, so no descriptor of the agent (broker socket,
// database connections) leaks into scripts. The child starts with an empty signal mask
// and default signal dispositions whatever the calling thread had, as the leader of a process
// group of its own (its group id is its pid), so that one kill(-pid) reaches everything it
// started that stayed in the group.
//
// The caller watches two descriptors with poll: the read end of the pipe (non-blocking) and a
// pidfd of the child, which becomes readable when the child has ended. End of file on the pipe
// alone cannot tell the end: a background process of a script inherits the write end and may
// hold it for hours. When the pidfd fires, what the pipe already holds is read without waiting
// and the run is over. For its first kQuietStart the child's end alone is waited for: most
// runs (the Asterisk CLI three times every 5 s, pidof) write less than a pipe holds and end
// within it, and such a run then wakes the caller twice (spawn and end) instead of once more
// per write, its output read at once at the end. A child that writes more than the pipe holds
// waits for the reader until then; from then on both descriptors are watched. The poll timeout
// is what is left of the time limit; at the limit, or when the output passes the cap,
// kill(-pid, SIGKILL) ends the group. The child is reaped only after that, so its pid (and with
// it the group id) cannot be reused by the time of the kill.
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds kQuietStart{50};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

std::string ProcessOutcome::errorText() const {
  switch (stoppedBy) {
    case ProcessStop::kTimeLimit:
      return "time limit reached, process group killed";
    case ProcessStop::kOutputCap:
      return "output over its cap, process group killed";
    case ProcessStop::kNone:
      break;
  }
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "signal: " + (name != nullptr ? std::string("SIG") + name : std::to_string(signal));
  }
  if (exitStatus != 0) return "exit status " + std::to_string(exitStatus);
  return {};
}

std::string ProcessOutcome::lastErrorLine() const {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::string_view text = errorTail;
  const std::size_t last = text.find_last_not_of(kBlank);
  if (last == std::string_view::npos) return {};
  text = text.substr(0, last + 1);
  const std::size_t lineEnd = text.rfind('\n');
  if (lineEnd != std::string_view::npos) text.remove_prefix(lineEnd + 1);
  text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) c = '?';
  }
  return line;
}

Result<ProcessOutcome> ProcessRunner::runWithInput(const std::string& program, const std::vector<std::string>& args,
                                                   std::string_view input, const ProcessLimits& limits) {
  (void)program;
  (void)args;
  (void)input;
  (void)limits;
  return fail("this runner cannot feed standard input");
}

Result<ProcessOutcome> ProcessRunner::runWithDescriptors(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const ChildDescriptors& fds, const ProcessLimits& limits) {
  (void)program;
  (void)args;
  (void)fds;
  (void)limits;
  return fail("this runner cannot hand over descriptors");
}

Result<UniqueFd> pipeHolding(std::string_view content) {
  // At most one pipe page: the write neither blocks nor splits.
  if (content.size() > kMaxProcessInput) return fail("standard input too long");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errnoText("pipe", errno));
  UniqueFd readEnd(ends[0]);
  UniqueFd feed(ends[1]);
  if (!content.empty() && ::write(feed.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return fail(errnoText("write", errno));
  }
  return readEnd;
}

Result<ProcessOutcome> SystemProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                                const ProcessLimits& limits) {
  return runWithDescriptors(program, args, ChildDescriptors{}, limits);
}

Result<ProcessOutcome> SystemProcessRunner::runWithInput(const std::string& program,
                                                         const std::vector<std::string>& args, std::string_view input,
                                                         const ProcessLimits& limits) {
  auto in = pipeHolding(input);
  if (!in) return tl::unexpected(in.error());
  return runWithDescriptors(program, args, ChildDescriptors{in->get(), -1, {}}, limits);
}

Result<ProcessOutcome> SystemProcessRunner::runWithDescriptors(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const ChildDescriptors& fds,
                                                               const ProcessLimits& limits) {
  // A program that is not there, or not executable, fails here without a process being cloned
  // for it (pidof is looked for in several places, every alarm cycle). What access() lets
  // through, posix_spawn still checks.
  if (::access(program.c_str(), X_OK) != 0) return fail(errnoText("fork/exec " + program));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limits.time;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Every descriptor the child gets a copy of must lie above the numbers it gets them as, or
  // one dup2 in the child would overwrite the source of a later one; the few that do not are
  // copied up here first (close-on-exec, closed again after the spawn).
  const int firstFree = 3 + static_cast<int>(fds.inherited.size());
  std::vector<UniqueFd> raised;
  const auto above = [&](int fd) -> Result<int> {
    if (fd >= firstFree) return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) return fail(errnoText("fcntl", errno));
    raised.emplace_back(copy);
    return copy;
  };

  // A pipe whose read end we watch, non-blocking.
  const auto watchedPipe = [](UniqueFd& readEnd, UniqueFd& writeEnd) -> Status {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errnoText("pipe", errno));
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(errnoText("fcntl", errno));
    return {};
  };
  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (fds.output < 0) {
    if (Status made = watchedPipe(readEnd, writeEnd); !made) return tl::unexpected(made.error());
  }
  UniqueFd errorReadEnd;
  UniqueFd errorWriteEnd;
  if (limits.errorTail > 0) {
    if (Status made = watchedPipe(errorReadEnd, errorWriteEnd); !made) return tl::unexpected(made.error());
  }
  auto output = above(fds.output >= 0 ? fds.output : writeEnd.get());
  if (!output) return tl::unexpected(output.error());
  Result<int> error = -1;
  if (errorWriteEnd.get() >= 0) error = above(errorWriteEnd.get());
  if (!error) return tl::unexpected(error.error());
  Result<int> input = -1;
  if (fds.input >= 0) input = above(fds.input);
  if (!input) return tl::unexpected(input.error());
  std::vector<int> inherited;
  for (int fd : fds.inherited) {
    auto source = above(fd);
    if (!source) return tl::unexpected(source.error());
    inherited.push_back(*source);
  }

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("posix_spawn: cannot set up");
  int rc = *input >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), *input, 0)
                       : posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), *output, 1);
  if (rc == 0) {
    rc = *error >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), *error, 2)
                     : posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  for (std::size_t i = 0; rc == 0 && i < inherited.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), inherited[i], 3 + static_cast<int>(i));
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), firstFree);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return fail(errnoText("posix_spawn", rc));

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  writeEnd.reset();  // only the child (and what it starts) writes
  errorWriteEnd.reset();
  raised.clear();    // the child has its own copies
  if (rc != 0) return fail(errnoText("fork/exec " + program, rc));

  const auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
  const auto reap = [pid](int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };

  ProcessOutcome outcome;
  int watchError = 0;
  // The raw system call: glibc 2.36 declares pidfd_open without C linkage for C++.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (ended.get() < 0) watchError = errno;

  // Reads what the pipe holds now. False when the output passed the cap.
  bool pipeOpen = readEnd.get() >= 0;
  const auto drain = [&]() {
    char buffer[16384];
    while (pipeOpen) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        outcome.output.append(buffer, static_cast<std::size_t>(n));
        if (outcome.output.size() > limits.output) {
          outcome.output.resize(limits.output);
          return false;
        }
      } else if (n == 0) {
        pipeOpen = false;
      } else if (errno != EINTR) {
        if (errno != EAGAIN) pipeOpen = false;  // nothing more can come from it
        break;
      }
    }
    return true;
  };

  // Keeps the last limits.errorTail bytes of standard error; trimmed only once twice that
  // is held, so each byte is moved at most once.
  bool errorPipeOpen = errorReadEnd.get() >= 0;
  const auto drainErrors = [&]() {
    char buffer[4096];
    while (errorPipeOpen) {
      const ssize_t n = ::read(errorReadEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        outcome.errorTail.append(buffer, static_cast<std::size_t>(n));
        if (outcome.errorTail.size() > 2 * limits.errorTail) {
          outcome.errorTail.erase(0, outcome.errorTail.size() - limits.errorTail);
        }
      } else if (n == 0) {
        errorPipeOpen = false;
      } else if (errno != EINTR) {
        if (errno != EAGAIN) errorPipeOpen = false;
        break;
      }
    }
  };

  const Clock::time_point quietUntil = Clock::now() + kQuietStart;
  while (watchError == 0) {
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      outcome.stoppedBy = ProcessStop::kTimeLimit;
      break;
    }
    const bool quiet = now < quietUntil;
    pollfd watched[3] = {{ended.get(), POLLIN, 0},
                         {pipeOpen && !quiet ? readEnd.get() : -1, POLLIN, 0},
                         {errorPipeOpen && !quiet ? errorReadEnd.get() : -1, POLLIN, 0}};
    const auto wait = quiet ? std::min(left, std::chrono::ceil<std::chrono::milliseconds>(quietUntil - now))
                            : std::min(left, std::chrono::milliseconds(60'000));
    const int timeout = static_cast<int>(wait.count());
    const int ready = ::poll(watched, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      watchError = errno;
      break;
    }
    if (watched[2].revents != 0) drainErrors();
    if (watched[1].revents != 0 && !drain()) {
      outcome.stoppedBy = ProcessStop::kOutputCap;
      break;
    }
    if (watched[0].revents != 0) {
      // The child has ended: what its descendants may still write is not waited for.
      if (!drain()) outcome.stoppedBy = ProcessStop::kOutputCap;
      drainErrors();
      break;
    }
  }
  if (outcome.stoppedBy == ProcessStop::kTimeLimit) {
    killGroup();
    drain();  // what it wrote before the limit
    drainErrors();
  } else if (outcome.stoppedBy == ProcessStop::kOutputCap || watchError != 0) {
    killGroup();
    drainErrors();
  }
  if (outcome.errorTail.size() > limits.errorTail) {
    outcome.errorTail.erase(0, outcome.errorTail.size() - limits.errorTail);
  }
  readEnd.reset();  // a descendant still writing gets EPIPE instead of blocking
  errorReadEnd.reset();

  int status = 0;
  if (const int err = reap(status); err != 0) return fail(errnoText("waitpid", err));
  if (watchError != 0) return fail(errnoText("watching the child", watchError));
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace quorvel
