#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Bounds far away from anything the tests below do, unless a test is about them.
constexpr ProcessLimits kLimits{30s, std::size_t{4} << 20};

// Writes an executable /bin/sh script into `dir` and returns its path.
std::string script(const TempDir& dir, const char* name, const std::string& body) {
  // The mode needs the execute bit because the runner is given this path as the program itself;
  // the first line then makes the kernel hand the file to /bin/sh.
  return dir.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

TEST(SystemProcessRunner, ArgumentsReachTheProgramOneByOneUninterpreted) {
  SystemProcessRunner runner;
  // printf reuses its format for each remaining argument, so every argument gets brackets of its
  // own. An argument split in two would show as an extra pair, and the empty one must still show
  // as [].
  auto got = runner.run("/usr/bin/printf", {"[%s]", "a b", "$HOME", "x;id", "'q'", "", "*"}, kLimits);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->output, "[a b][$HOME][x;id]['q'][][*]") << "no shell splits, expands or globs";
  EXPECT_TRUE(got->succeeded());
}

TEST(SystemProcessRunner, EndsAreReportedAsValues) {
  TempDir dir;
  SystemProcessRunner runner;
  struct Case {
    const char* why;
    std::string body;
    std::string output;
    // Stays 0 when a signal ended the script, so the status alone does not tell success: the
    // SIGKILL case has status 0 and signal 9.
    int status;
    int signal;
    const char* error;
  } cases[] = {
      {"success", "echo out", "out\n", 0, 0, ""},
      {"non-zero status keeps the output", "echo partial; exit 3", "partial\n", 3, 0, "exit status 3"},
      {"standard error is not output", "echo visible; echo hidden >&2", "visible\n", 0, 0, ""},
      {"ended by a signal", "echo before; kill -KILL $$", "before\n", 0, SIGKILL, "signal: SIGKILL"},
      {"standard input is empty, not the test's", "cat; echo done", "done\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // All these ends, failures included, arrive as a result. For "echo partial; exit 3" that is
    // output "partial\n", status 3, signal 0 and the text "exit status 3".
    auto got = runner.run(script(dir, "s", c.body), {}, kLimits);
    ASSERT_TRUE(got) << c.why << ": " << got.error().text;
    EXPECT_EQ(got->output, c.output) << c.why;
    EXPECT_EQ(got->exitStatus, c.status) << c.why;
    EXPECT_EQ(got->signal, c.signal) << c.why;
    EXPECT_EQ(got->errorText(), c.error) << c.why;
    EXPECT_EQ(got->succeeded(), c.status == 0 && c.signal == 0) << c.why;
  }
}

TEST(SystemProcessRunner, FailureToStartIsTheErrorSide) {
  TempDir dir;
  SystemProcessRunner runner;
  // Readable but without any execute bit, which makes exec fail with "Permission denied" even for
  // root.
  const std::string notExecutable = dir.write("plain", "#!/bin/sh\necho no\n", 0644);
  struct Case {
    const char* why;
    std::string program;
    const char* text;
  } cases[] = {
      {"missing file", dir.file("absent"), "No such file or directory"},
      {"not executable", notExecutable, "Permission denied"},
      {"a directory", dir.path().string(), "Permission denied"},
      {"a bare name is not looked up in PATH", "printf", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = runner.run(c.program, {}, kLimits);
    ASSERT_FALSE(got) << c.why;
    // Only a part of the text is compared, so the message may say more around the system's
    // wording.
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << c.why << ": " << got.error().text;
  }
}

TEST(SystemProcessRunner, OutputLargerThanThePipeIsReadWhole) {
  TempDir dir;
  SystemProcessRunner runner;
  // 1 MiB: sixteen times a Linux pipe buffer, so a runner that waits before reading hangs.
  auto got = runner.run("/usr/bin/head", {"-c", "1048576", "/dev/zero"}, kLimits);
  ASSERT_TRUE(got) << got.error().text;
  // The bytes are all NUL, so the size is right only if output is kept by length and not as a C
  // string. 1048576 is also well under the 4194304 bytes kLimits allows, so the cap plays no part.
  EXPECT_EQ(got->output.size(), 1048576u);
}

TEST(SystemProcessRunner, InheritsEnvironmentAndDirectoryButNoDescriptors) {
  TempDir dir;
  SystemProcessRunner runner;
  ::setenv("QUORVEL_PROCESS_TEST", "inherited", 1);
  // The variable is removed again before the first assertion, because a failing ASSERT returns at
  // once and would leave it set for later tests.
  auto env = runner.run("/usr/bin/printenv", {"QUORVEL_PROCESS_TEST"}, kLimits);
  ::unsetenv("QUORVEL_PROCESS_TEST");
  ASSERT_TRUE(env) << env.error().text;
  EXPECT_EQ(env->output, "inherited\n");

  auto pwd = runner.run("/bin/pwd", {"-P"}, kLimits);
  ASSERT_TRUE(pwd) << pwd.error().text;
  // With -P the path has its symbolic links resolved, as the one from current_path() has; a plain
  // pwd could print another spelling of the same directory.
  EXPECT_EQ(pwd->output, std::filesystem::current_path().string() + "\n");

  // A descriptor the caller opened without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a child has open anyway, so a probe of them
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  // /proc/self is resolved by the probing program, so it names the child's own descriptors. test
  // exits with 1 for a path that does not exist and with more than 1 for trouble of its own, hence
  // the exact comparison below.
  auto probe = runner.run("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(leaked)}, kLimits);
  ::close(leaked);
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_EQ(probe->exitStatus, 1) << "descriptor " << leaked << " is open in the child";
}

TEST(SystemProcessRunner, InputReachesStandardInputFollowedByEndOfFile) {
  SystemProcessRunner runner;
  struct Case {
    const char* why;
    std::string input;
  } cases[] = {
      {"a pass phrase line", "s3cret pass $(id)\n"},
      {"nothing", ""},
      {"the most that fits", std::string(kMaxProcessInput, 'x')},
  };
  for (const auto& c : cases) {
    // cat copies until end of file. If standard input stayed open after the text, it would wait
    // until the 30 s limit instead of ending by itself.
    auto got = runner.runWithInput("/bin/cat", {}, c.input, kLimits);
    ASSERT_TRUE(got) << c.why << ": " << got.error().text;
    EXPECT_EQ(got->output, c.input) << c.why;
  }
  // One byte more than the last case above, which pins the limit as inclusive: kMaxProcessInput
  // bytes pass, kMaxProcessInput + 1 are refused.
  auto tooLong = runner.runWithInput("/bin/cat", {}, std::string(kMaxProcessInput + 1, 'x'), kLimits);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "standard input too long");
}

// A copy of `fd` (close-on-exec) at `target` when that number is free, else at the lowest free one.
UniqueFd copyAt(int fd, int target) {
  if (::fcntl(target, F_GETFD) < 0) return UniqueFd(::dup3(fd, target, O_CLOEXEC));
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Standard input, output and further descriptors of the caller's. The inherited pair lies at 4
// and 3 (when those are free), the reverse of the numbers the child gets them as, so a runner
// that dup2s them in place overwrites the second before it is copied.
TEST(SystemProcessRunner, CallersDescriptorsBecomeTheChildsStandardAndInheritedOnes) {
  TempDir dir;
  SystemProcessRunner runner;
  UniqueFd in;
  UniqueFd first;
  UniqueFd second;
  {
    auto input = pipeHolding("from stdin\n");
    auto three = pipeHolding("three\n");
    auto four = pipeHolding("four\n");
    ASSERT_TRUE(input && three && four);
    in = UniqueFd(::fcntl(input->get(), F_DUPFD_CLOEXEC, 64));
    UniqueFd threeHigh(::fcntl(three->get(), F_DUPFD_CLOEXEC, 64));
    UniqueFd fourHigh(::fcntl(four->get(), F_DUPFD_CLOEXEC, 64));
    input->reset();
    three->reset();
    four->reset();
    first = copyAt(fourHigh.get(), 4);
    second = copyAt(threeHigh.get(), 3);
  }
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  UniqueFd out(::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(out.get(), 0);

  const std::string reader =
      script(dir, "s", "cat; read a <&3; read b <&4; echo \"$a $b\"; [ -e /proc/self/fd/5 ] && echo leaked; exit 0");
  auto got = runner.runWithDescriptors(reader, {}, ChildDescriptors{in.get(), out.get(), {first.get(), second.get()}},
                                       kLimits);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->succeeded()) << got->errorText();
  EXPECT_EQ(got->output, "") << "the output went to the caller's descriptor";
  EXPECT_EQ(test::readFile(dir.file("out")), "from stdin\nfour three\n");
  EXPECT_EQ(::fcntl(out.get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptors stay open and its own";

  // The time limit still kills the group when no output pipe is watched.
  auto hung = runner.runWithDescriptors("/bin/sleep", {"600"}, ChildDescriptors{-1, out.get(), {}},
                                        ProcessLimits{300ms, kLimits.output});
  ASSERT_TRUE(hung) << hung.error().text;
  EXPECT_EQ(hung->stoppedBy, ProcessStop::kTimeLimit);
  EXPECT_EQ(hung->signal, SIGKILL);
}

TEST(SystemProcessRunner, ChildStartsWithCleanSignalState) {
  TempDir dir;
  SystemProcessRunner runner;
  // $$ is the shell's own pid, so the script signals itself. It gets to "survived" only if the
  // signal was blocked or ignored.
  const std::string selfTerm = script(dir, "term", "kill -TERM $$; echo survived");
  const std::string selfInt = script(dir, "int", "kill -INT $$; echo survived");

  // A blocked signal in the calling thread is not blocked in the child.
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask passes through both fork and exec, so the child would start with SIGTERM blocked
  // unless the runner resets it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto blocked = runner.run(selfTerm, {}, kLimits);
  // The old mask comes back before any assertion can return from the test; otherwise this thread
  // would go on with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(blocked) << blocked.error().text;
  EXPECT_EQ(blocked->signal, SIGTERM) << "output: " << blocked->output;

  // An ignored signal in the caller has its default action in the child.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // Unlike a handler, which exec resets, an ignored signal stays ignored in the new program. The
  // action belongs to the whole process, so it too is put back before the assertions.
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  auto ignored = runner.run(selfInt, {}, kLimits);
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(ignored) << ignored.error().text;
  EXPECT_EQ(ignored->signal, SIGINT) << "output: " << ignored->output;
}

TEST(SystemProcessRunner, SeveralThreadsRunAtOnce) {
  SystemProcessRunner runner;
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  std::vector<int> good(kThreads, 0);
  {
    // The threads live in a scope of their own: jthread joins in its destructor, so all counts are
    // final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. Each thread writes only its
      // own element of good, so no lock is needed.
      threads.emplace_back([&runner, &good, t] {
        for (int i = 0; i < kRuns; ++i) {
          // No two runs share a word: run 7 of thread 2 prints "2-7". Output that strayed from one
          // run into another would therefore lower a count.
          const std::string word = std::to_string(t) + "-" + std::to_string(i);
          auto got = runner.run("/usr/bin/printf", {"%s", word}, kLimits);
          if (got && got->output == word) ++good[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRuns) << "thread " << t;
}

// Ends a process the test started, by its pid, when the test is done with it.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    // The check matters because kill treats 0 as the caller's own process group and -1 as every
    // process it may signal. atoi yields 0 when a script printed no number.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // A copy would send a second SIGKILL, by then perhaps to another process that was given the same
  // pid.
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  pid_t pid_;
};

// Whether a process lives (a zombie does not count).
bool alive(pid_t pid) {
  // The file exists as long as the pid does, so a failed read means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads like "123 (sleep) S 1 ...". The name may itself hold blanks or parentheses, so
  // the last ')' is sought; the state letter stands two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether a killed process is gone, allowing it a bounded while to die.
bool goneSoon(pid_t pid) {
  // At most 200 waits of 10 ms, about 2 s. The state is asked once more afterwards, since the loop
  // also ends when the count runs out.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(SystemProcessRunner, RunEndsWhenTheChildEndsWhateverItsDescendantsHold) {
  // The background sleep inherits the output pipe and holds it for ten minutes.
  TempDir dir;
  SystemProcessRunner runner;
  auto got = runner.run(script(dir, "lingers", "sleep 600 & echo $!; echo done"), {}, kLimits);
  ASSERT_TRUE(got) << got.error().text;
  // The script prints the background pid on its first line; atoi stops at the line end, so "done"
  // does not disturb it.
  const pid_t lingering = std::atoi(got->output.c_str());
  Reaper reaper(lingering);
  ASSERT_GT(lingering, 0) << got->output;
  EXPECT_EQ(got->stoppedBy, ProcessStop::kNone) << "the run ended with the script, not at its time limit";
  EXPECT_TRUE(got->succeeded()) << got->errorText();
  EXPECT_EQ(got->output, std::to_string(lingering) + "\ndone\n");
  EXPECT_TRUE(alive(lingering)) << "a process the script left behind on purpose is not killed";
}

TEST(SystemProcessRunner, TimeLimitKillsTheWholeGroupAndKeepsWhatWasRead) {
  TempDir dir;
  SystemProcessRunner runner;
  // The script prints the pid and "before" at once and then sleeps far beyond 300 ms, so the limit
  // falls between "before" and "after".
  auto got = runner.run(script(dir, "hangs", "sleep 600 & echo $!; echo before; sleep 600; echo after"), {},
                        ProcessLimits{300ms, kLimits.output});
  ASSERT_TRUE(got) << got.error().text;
  const pid_t background = std::atoi(got->output.c_str());
  Reaper reaper(background);
  ASSERT_GT(background, 0) << got->output;
  EXPECT_EQ(got->stoppedBy, ProcessStop::kTimeLimit);
  EXPECT_EQ(got->output, std::to_string(background) + "\nbefore\n") << "what came before the limit is kept";
  EXPECT_EQ(got->signal, SIGKILL);
  EXPECT_FALSE(got->succeeded());
  EXPECT_EQ(got->errorText(), "time limit reached, process group killed");
  // A shell without job control leaves background commands in its own process group, which is how
  // a signal to the group reaches this one. It is not the test's child, so its end is polled for,
  // not waited on.
  EXPECT_TRUE(goneSoon(background)) << "the script's background child went with the group";
}

TEST(SystemProcessRunner, OutputPastTheCapKillsTheGroup) {
  constexpr std::size_t kCap = 65536;
  struct Case {
    const char* why;
    std::string program;
    std::vector<std::string> args;
    ProcessStop stop;
  } cases[] = {
      {"exactly the cap is a whole output", "/usr/bin/head", {"-c", std::to_string(kCap), "/dev/zero"},
       ProcessStop::kNone},
      {"one byte more is not", "/usr/bin/head", {"-c", std::to_string(kCap + 1), "/dev/zero"},
       ProcessStop::kOutputCap},
      {"a writer that never stops", "/usr/bin/yes", {}, ProcessStop::kOutputCap},
  };
  SystemProcessRunner runner;
  for (const auto& c : cases) {
    // The cap is inclusive: 65536 bytes end normally, while 65537 stop the run with the first
    // 65536 kept. That is why the size check below holds for all three cases, and only stoppedBy
    // tells a whole output from a cut one.
    auto got = runner.run(c.program, c.args, ProcessLimits{kLimits.time, kCap});
    ASSERT_TRUE(got) << c.why << ": " << got.error().text;
    EXPECT_EQ(got->stoppedBy, c.stop) << c.why;
    EXPECT_EQ(got->output.size(), kCap) << c.why << ": output kept up to the cap";
    EXPECT_EQ(got->succeeded(), c.stop == ProcessStop::kNone) << c.why;
    if (c.stop == ProcessStop::kOutputCap) {
      EXPECT_EQ(got->errorText(), "output over its cap, process group killed") << c.why;
    }
  }
}

TEST(SystemProcessRunner, EndOfStandardErrorIsKeptWhenAskedFor) {
  TempDir dir;
  SystemProcessRunner runner;
  struct Case {
    const char* why;
    std::string body;
    std::size_t tail;  // ProcessLimits::errorTail
    std::string kept;
  } cases[] = {
      {"not asked for: discarded", "echo lost >&2; exit 1", 0, ""},
      {"asked for: kept, output apart", "echo out; echo one >&2; echo two >&2; exit 4", 64, "one\ntwo\n"},
      // 200 KiB is far more than a pipe holds: the writer must not block on a full pipe.
      {"only the last bytes of a long one",
       "head -c 204800 /dev/zero | tr '\\0' x >&2; echo >&2; echo last words >&2; exit 2", 16, "xxxx\nlast words\n"},
      {"what the child wrote until its time limit", "echo stuck >&2; sleep 600", 64, "stuck\n"},
  };
  for (const auto& c : cases) {
    const bool hangs = c.body.find("sleep") != std::string::npos;
    auto got = runner.run(script(dir, "s", c.body), {},
                          ProcessLimits{hangs ? std::chrono::milliseconds(300ms) : kLimits.time, kLimits.output, c.tail});
    ASSERT_TRUE(got) << c.why << ": " << got.error().text;
    EXPECT_EQ(got->errorTail, c.kept) << c.why;
    EXPECT_EQ(got->output.find("x"), std::string::npos) << c.why << ": standard error is not output";
  }
}

TEST(ProcessOutcome, LastErrorLineIsTheLastLineWithText) {
  struct Case {
    const char* why;
    std::string tail;
    std::string line;
  } cases[] = {
      {"nothing written", "", ""},
      {"only blanks and line ends", " \n\t\n\n", ""},
      {"the last of several", "first\nsecond\n", "second"},
      {"blank lines after it are skipped", "error: disk full\n\n  \n", "error: disk full"},
      {"no line end at all", "no newline", "no newline"},
      {"blanks around it removed", "  spaced out \r\n", "spaced out"},
      {"control bytes cannot reach the log as such", "bad \x1b[31mred\x07\n", "bad ?[31mred?"},
      {"a line cut at the front by the tail is taken as it is", "ail end\n", "ail end"},
  };
  for (const auto& c : cases) {
    ProcessOutcome outcome;
    outcome.errorTail = c.tail;
    EXPECT_EQ(outcome.lastErrorLine(), c.line) << c.why;
  }
}

}  // namespace
}  // namespace quorvel
