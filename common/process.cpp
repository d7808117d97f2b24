// Starting a child with posix_spawn rather than fork: the agent has several threads, and
// after fork only async-signal-safe calls are allowed in the child, so everything the child
// needs (argument vector, pipe, file actions) is made before the spawn, and glibc's
// posix_spawn (clone with CLONE_VFORK) reports a failed exec back as its return value.
//
// The output pipe is made close-on-exec; the child gets it as descriptor 1 through dup2 and
// every other descriptor above 2 is closed in the child, so no descriptor of the agent (broker
// socket, database connections) leaks into scripts. The child starts with an empty signal mask
// and default signal dispositions whatever the calling thread had.
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace quorvel {
namespace {

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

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
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "signal: " + (name != nullptr ? std::string("SIG") + name : std::to_string(signal));
  }
  if (exitStatus != 0) return "exit status " + std::to_string(exitStatus);
  return {};
}

Result<ProcessOutcome> ProcessRunner::runWithInput(const std::string& program, const std::vector<std::string>& args,
                                                   std::string_view input) {
  (void)program;
  (void)args;
  (void)input;
  return fail("this runner cannot feed standard input");
}

Result<ProcessOutcome> SystemProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  return start(program, args, nullptr);
}

Result<ProcessOutcome> SystemProcessRunner::runWithInput(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view input) {
  return start(program, args, &input);
}

Result<ProcessOutcome> SystemProcessRunner::start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string_view* input) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errnoText("pipe", errno));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  // The input is in the pipe before the child starts: at most one pipe page, so the write
  // neither blocks nor splits, and the child reads it followed by end of file.
  UniqueFd inputEnd;
  if (input != nullptr) {
    if (input->size() > kMaxProcessInput) return fail("standard input too long");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(errnoText("pipe", errno));
    inputEnd = UniqueFd(in[0]);
    UniqueFd feed(in[1]);
    if (!input->empty() && ::write(feed.get(), input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
      return fail(errnoText("write", errno));
    }
  }

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("posix_spawn: cannot set up");
  int rc = input != nullptr ? posix_spawn_file_actions_adddup2(actions.get(), inputEnd.get(), 0)
                            : posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(errnoText("posix_spawn", rc));

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  writeEnd.reset();  // only the child writes; EOF comes when it (and its children) are done
  inputEnd.reset();  // the child has its own copy
  if (rc != 0) return fail(errnoText(("fork/exec " + program).c_str(), rc));

  ProcessOutcome outcome;
  char buffer[8192];
  int readError = 0;
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readError = errno;
      break;
    }
  }
  readEnd.reset();  // a child still writing after a read error gets EPIPE instead of blocking

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errnoText("waitpid", errno));
  }
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  if (readError != 0) return fail(errnoText("read", readError));
  return outcome;
}

}  // namespace quorvel
