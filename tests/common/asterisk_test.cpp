#include "common/asterisk.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/host_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using test::readFile;
using test::TempDir;

// The macro has to expand to a quoted literal, since the compiler joins it with the one that
// follows.
const std::string kFixtures = QUORVEL_TEST_FIXTURES "/asterisk";
const std::string kStandIn = QUORVEL_TEST_STANDINS "/asterisk";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. An empty file is reported the same way as a missing one.
std::string fixture(const std::string& name) {
  std::string text = readFile(kFixtures + "/" + name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

// Each fixture through each filter, as runAsteriskCmd hands it back (trimmed).
TEST(AsteriskFilters, EveryFixture) {
  // The SIP result is the number of lines with "OK" and the first word of the last line; the PJSIP
  // result counts lines with "Avai" and lines with "InAuth". So core-show-calls.txt through the
  // SIP filter gives "0 57": no "OK", and 57 opens its last line.
  struct Case {
    const char* file;
    const char* calls;  // activeCallsFilter
    const char* sip;    // sipPeersFilter
    const char* pjsip;  // pjsipEndpointsFilter
  } cases[] = {
      {"core-show-calls.txt", "2", "0 57", "0 0"},       // "2 active calls"; last line "57 calls processed"
      {"core-show-calls.one.txt", "1", "0 3", "0 0"},    // singular "1 active call" still matches
      {"core-show-calls.idle.txt", "0", "0 0", "0 0"},   // "0 active calls"
      {"sip-show-peers.txt", "", "2 4", "0 0"},          // four peers, two "OK"
      {"sip-not-loaded.txt", "", "0 No", "0 0"},         // complaint: first word of it
      {"pjsip-show-endpoints.txt", "", "0", "2 3"},      // "Unavailable" is not "Avai"; last line empty
      {"pjsip-no-endpoints.txt", "", "0", "0 0"},        // no endpoints
      {"pjsip-not-loaded.txt", "", "0 No", "0 0"},       // driver not loaded
      {"dialplan-show-globals.txt", "", "0 --", "0 0"},  // last line "-- 9 variable(s)"
      {"dialplan-set-global.txt", "", "0 --", "0 0"},    // one line
      {"not-running.txt", "", "0 Unable", "0 0"},        // the client's complaint when the PBX is down
  };
  // Each filter also runs on listings that are not its own, which fixes what comes out when the
  // client answers with something unexpected. With an empty last line the SIP filter yields "0"
  // and a blank, and the trim leaves "0".
  for (const auto& c : cases) {
    const std::string text = fixture(c.file);
    EXPECT_EQ(trimSpace(activeCallsFilter(text)), c.calls) << c.file;
    EXPECT_EQ(trimSpace(sipPeersFilter(text)), c.sip) << c.file;
    EXPECT_EQ(trimSpace(pjsipEndpointsFilter(text)), c.pjsip) << c.file;
  }
}

// Reading a limit takes two steps: the filter picks the lines of the variable, and
// globalVariableValue accepts just one such line with one "=". An empty string means that the
// variable exists without a value, nullopt that no value could be read.
TEST(AsteriskFilters, TrunkLimitFromDialplanGlobals) {
  const std::string globals = fixture("dialplan-show-globals.txt");
  struct Case {
    const char* why;
    std::string output;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"empty value", globals, "OUTMAXCHANS_1", ""},
      {"plain value", globals, "OUTMAXCHANS_2", "10"},
      {"trunk 12 is not taken for trunk 1, nor 1 for 12", globals, "OUTMAXCHANS_12", "4"},
      {"no such variable", globals, "OUTMAXCHANS_3", std::nullopt},
      {"PBX down", fixture("not-running.txt"), "OUTMAXCHANS_2", std::nullopt},
      {"two lines for one name", "OUTMAXCHANS_5=1\nOUTMAXCHANS_5=2\n", "OUTMAXCHANS_5", std::nullopt},
      {"value holding =", "   OUTMAXCHANS_5=a=b\n", "OUTMAXCHANS_5", std::nullopt},
      {"blanks around the value go with the trim", "  OUTMAXCHANS_5=7  \n", "OUTMAXCHANS_5", "7"},
      {"last line without line end", "X=1\n   OUTMAXCHANS_5=3", "OUTMAXCHANS_5", "3"},
  };
  for (const auto& c : cases) {
    // The trim between the steps is the one runAsteriskCmd applies. It turns "  OUTMAXCHANS_5=7  "
    // into "OUTMAXCHANS_5=7", from which the value "7" is read.
    const std::string filtered = trimSpace(globalVariableFilter(c.name)(c.output));
    EXPECT_EQ(globalVariableValue(filtered), c.want) << c.why;
  }
}

// The real grep and awk of the host, run directly on files, as the reference for the filters:
// every fixture and a few inputs whose line structure is easy to get wrong.
TEST(AsteriskFilters, SameAsGrepAndAwk) {
  const std::string awk = "/usr/bin/awk";
  const std::string grep = "/bin/grep";
  // Without both tools there is no reference to compare with, so the test is skipped rather than
  // failed.
  if (!std::filesystem::exists(awk) || !std::filesystem::exists(grep)) GTEST_SKIP() << "no awk or grep";
  SystemProcessRunner runner;
  TempDir dir;

  std::vector<std::pair<std::string, std::string>> inputs;  // name, text
  // Reads the whole directory, so a new fixture is compared here even before it has a row in the
  // table of EveryFixture.
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    inputs.emplace_back(entry.path().filename().string(), readFile(entry.path().string()));
  }
  inputs.emplace_back("nothing", "");
  inputs.emplace_back("only line ends", "\n\n");
  inputs.emplace_back("blank last line", "a OK\n \t \n");
  inputs.emplace_back("no final line end", "x OK\n\t 7 peers");
  inputs.emplace_back("tabs before the first word", "\t\t3 active calls\n");
  // Patterns match inside words. "inactive" contains "active", so the calls filter gives
  // "inactive"; "OKAY" counts as an "OK", so the SIP filter gives "1 Available"; the last line
  // matches both PJSIP patterns and gives "1 1".
  inputs.emplace_back("word inside words", "inactive 5\nOKAY\nAvailable InAuthX\n");
  // awk splits fields at blanks, tabs and line ends, so a carriage return stays part of the word
  // before it. The SIP result is still "1 9", as neither the count nor the first word of the last
  // line touches one.
  inputs.emplace_back("carriage returns", "2 active calls\r\nOK\r\n9 sip peers\r\n");
  // The "=" in the search text keeps OUTMAXCHANS_22 out, while both lines of OUTMAXCHANS_2 are
  // kept.
  inputs.emplace_back("globals twice", "OUTMAXCHANS_2=1\n OUTMAXCHANS_2=2\nOUTMAXCHANS_22=3\n");

  // In END, $1 still refers to the last line read, which is where the first word of the last line
  // comes from.
  const std::string sipProgram = "BEGIN{count=0} /OK/ {count++} END{print count\" \"$1}";
  const std::string pjsipProgram =
      "BEGIN{count=0;total=0} /Avai/ {count++} /InAuth/ {total++} END{print count\" \"total}";
  // Hands back the output alone. grep exits with 1 when no line matches, and that is an ordinary
  // answer here; just a run that yields no outcome at all fails the test.
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    // At most 30 seconds and 4 MiB (4 << 20 bytes) of output for each run.
    auto got = runner.run(program, args, ProcessLimits{std::chrono::seconds(30), std::size_t{4} << 20});
    EXPECT_TRUE(got) << program << ": " << (got ? "" : got.error().text);
    return got ? got->output : std::string();
  };
  for (const auto& [name, text] : inputs) {
    const std::string file = dir.write("input", text);
    // The output of grep goes through a second file because the programs are started directly,
    // without a shell to pipe one into the other.
    const std::string grepped = dir.write("grepped", run(grep, {"active", file}));
    EXPECT_EQ(trimSpace(activeCallsFilter(text)), trimSpace(run(awk, {"{print $1}", grepped}))) << name;
    EXPECT_EQ(trimSpace(sipPeersFilter(text)), trimSpace(run(awk, {sipProgram, file}))) << name;
    EXPECT_EQ(trimSpace(pjsipEndpointsFilter(text)), trimSpace(run(awk, {pjsipProgram, file}))) << name;
    // Compared without a trim, so the line ends have to agree as well.
    EXPECT_EQ(linesContaining(text, "OUTMAXCHANS_2="), run(grep, {"-F", "OUTMAXCHANS_2=", file})) << name;
  }
}

// Records what it is asked to run and answers with a fixed result.
class FakeRunner : public ProcessRunner {
 public:
  // The answer is returned as a copy on every call, so one runner can serve several; the recorded
  // fields hold the latest call only.
  explicit FakeRunner(Result<ProcessOutcome> answer) : answer_(std::move(answer)) {}
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits& limits) override {
    program_ = program;
    args_ = args;
    limits_ = limits;
    return answer_;
  }
  std::string program_;
  std::vector<std::string> args_;
  ProcessLimits limits_{};

 private:
  Result<ProcessOutcome> answer_;
};

TEST(RunAsteriskCmd, StartsTheClientWithTheCommandAsOneArgument) {
  // The fields are the output, the exit status and the signal that ended the process.
  FakeRunner runner(ProcessOutcome{"\n  2 active calls \n\n", 0, 0});
  // Quotes, a backslash and semicolons would each mean something to a shell, so the command
  // arriving unchanged shows that none was involved.
  const std::string command = "dialplan set global OUTMAXCHANS_1 \\ '; touch /tmp/x; '";
  EXPECT_EQ(runAsteriskCmd(runner, command), "2 active calls") << "output trimmed at both ends";
  EXPECT_EQ(runner.program_, "/usr/sbin/asterisk");
  EXPECT_EQ(runner.args_, (std::vector<std::string>{"-rx", command})) << "no shell, no splitting";
  EXPECT_EQ(runner.limits_.time, std::chrono::seconds(10)) << "a hanging client is killed after 10 s";
  EXPECT_EQ(runner.limits_.output, kAsteriskCliLimits.output);
}

TEST(RunAsteriskCmd, ClientKilledAtALimitIsLoggedAndItsCutLineDropped) {
  // Killed in the middle of "OUTMAXCHANS_5=12": the cut line must not pass for the value "1".
  const std::string partial = "OUTMAXCHANS_2=10\nOUTMAXCHANS_5=1";
  // Both ways of being stopped have to behave alike. The log capture is made anew in each round,
  // so the message of the first stop cannot satisfy the check for the second.
  for (ProcessStop stop : {ProcessStop::kTimeLimit, ProcessStop::kOutputCap}) {
    test::LogCapture log;
    ProcessOutcome killed{partial, 0, SIGKILL};
    killed.stoppedBy = stop;
    FakeRunner runner(killed);
    EXPECT_EQ(globalVariableValue(runAsteriskCmd(runner, "dialplan show globals", globalVariableFilter("OUTMAXCHANS_5"))),
              std::nullopt);
    // The line of OUTMAXCHANS_2 ends in a line end and is therefore complete, so its value 10
    // survives although the same output ends in a cut line.
    EXPECT_EQ(globalVariableValue(runAsteriskCmd(runner, "dialplan show globals", globalVariableFilter("OUTMAXCHANS_2"))),
              "10")
        << "whole lines read before the kill are kept";
    const std::string text = log.text();
    // The expected reason is taken from errorText, so this fixes the shape of the log line and not
    // the wording for each kind of stop.
    EXPECT_NE(text.find(" [!] /usr/sbin/asterisk -rx dialplan show globals: " + killed.errorText() + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(RunAsteriskCmd, FilterSeesTheRawOutputAndRunsWithoutOutputToo) {
  // The raw output ends in a blank line, as some CLI listings do: awk's last line is that
  // blank one, so the peer total is empty. Trimming before filtering would hide this.
  FakeRunner listing(ProcessOutcome{"100/100 OK\n4 sip peers\n\n", 0, 0});
  EXPECT_EQ(runAsteriskCmd(listing, "sip show peers", sipPeersFilter), "1");

  FakeRunner exitedBadly(ProcessOutcome{"2 active calls\n", 1, 0});
  EXPECT_EQ(runAsteriskCmd(exitedBadly, "core show calls", activeCallsFilter), "2") << "status is not looked at";

  // With no outcome there is no text, but the filter still runs: the SIP filter counts 0 lines and
  // finds no last word, which trims to "0". Without a filter the result is empty.
  FakeRunner missing(tl::unexpected(Error("fork/exec /usr/sbin/asterisk: No such file or directory")));
  EXPECT_EQ(runAsteriskCmd(missing, "sip show peers", sipPeersFilter), "0") << "a client that never started";
  EXPECT_EQ(runAsteriskCmd(missing, "core show calls"), "");
}

// The plain form returns just text, so an empty result could mean a missing variable or a client
// that failed. The checked form returns an error for the failures, and an empty string remains a
// valid reply.
TEST(RunAsteriskCmd, CheckedRunTellsAReplyFromAFailure) {
  // The output holds a complete line with a value, yet the run must count as failed: what was read
  // before the kill is not passed off as a reply.
  ProcessOutcome killed{"OUTMAXCHANS_2=10\n", 0, SIGKILL};
  killed.stoppedBy = ProcessStop::kTimeLimit;
  struct Case {
    const char* why;
    Result<ProcessOutcome> answer;
    const char* error;  // nullptr: a reply
  } cases[] = {
      {"a reply without the variable is still a reply", ProcessOutcome{"   -- 1 variable(s)\n", 0, 0}, nullptr},
      {"the PBX is down", ProcessOutcome{"Unable to connect to remote asterisk\n", 1, 0}, "exit status 1"},
      {"stopped at its time limit", killed, "time limit reached, process group killed"},
      {"never started", tl::unexpected(Error("fork/exec /usr/sbin/asterisk: No such file or directory")),
       "fork/exec /usr/sbin/asterisk: No such file or directory"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    FakeRunner runner(c.answer);
    auto shown = runAsteriskCmdChecked(runner, "dialplan show globals", globalVariableFilter("OUTMAXCHANS_2"));
    if (c.error == nullptr) {
      EXPECT_EQ(shown, "") << c.why;
    } else {
      // Fatal, because the error is read next and a reply has none.
      ASSERT_FALSE(shown) << c.why;
      EXPECT_EQ(shown.error().text, c.error) << c.why;
    }
  }
}

// The stand-in used by the end-to-end tests, driven through the real process runner.
class AsteriskStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEL_ASTERISK_FIXTURES", kFixtures.c_str(), 1);
    ::setenv("QUORVEL_ASTERISK_STATE", state_.path().c_str(), 1);
  }
  // The environment belongs to the whole test process, so it is cleared for the tests that follow.
  void TearDown() override {
    ::unsetenv("QUORVEL_ASTERISK_FIXTURES");
    ::unsetenv("QUORVEL_ASTERISK_STATE");
  }
  std::string cmd(const std::string& command, const AsteriskFilter& filter = {}) {
    return runAsteriskCmd(runner_, command, filter, kStandIn);
  }

  SystemProcessRunner runner_;
  TempDir state_;
};

// The steps build on each other: the limit is 10 from the fixture, is set to 0, and must then read
// back as 0. Each command is a process of its own, so the new value has to outlive the one that
// set it.
TEST_F(AsteriskStandIn, AnswersFromFixturesAndKeepsTrunkLimits) {
  EXPECT_EQ(cmd("sip show peers", sipPeersFilter), "2 4");
  EXPECT_EQ(cmd("pjsip show endpoints", pjsipEndpointsFilter), "2 3");
  EXPECT_EQ(cmd("core show calls", activeCallsFilter), "2");
  EXPECT_EQ(globalVariableValue(cmd("dialplan show globals", globalVariableFilter("OUTMAXCHANS_2"))), "10");

  EXPECT_EQ(cmd("dialplan set global OUTMAXCHANS_2 0"), "-- Global variable 'OUTMAXCHANS_2' set to '0'");
  EXPECT_EQ(globalVariableValue(cmd("dialplan show globals", globalVariableFilter("OUTMAXCHANS_2"))), "0");
  // A value with quotes and a semicolon arrives as it was written: nothing interprets it.
  EXPECT_EQ(cmd("dialplan set global OUTMAXCHANS_2 10';id;'"),
            "-- Global variable 'OUTMAXCHANS_2' set to '10';id;''");

  // The content of this file names the fixture to answer with, so the count drops from 2 to 1
  // without a change to the shared samples.
  state_.write("core-show-calls.use", "core-show-calls.one.txt");
  EXPECT_EQ(cmd("core show calls", activeCallsFilter), "1") << "another sample chosen by the test";
  EXPECT_EQ(cmd("sip show nothing"),
            "No such command 'sip show nothing' (type 'core show help sip show' for other possible commands)");
}

TEST_F(AsteriskStandIn, PbxDownGivesTheComplaintToEveryCommand) {
  // The presence of the file is the signal; it has no content.
  state_.write("DOWN", "");
  // The complaint has no line with "OK", so the count is 0, and "Unable" is the first word of its
  // last line. The result has the shape of a real one, so a caller cannot tell the failure by
  // shape alone.
  EXPECT_EQ(cmd("sip show peers", sipPeersFilter), "0 Unable");
  EXPECT_EQ(cmd("pjsip show endpoints", pjsipEndpointsFilter), "0 0");
  EXPECT_EQ(cmd("core show calls", activeCallsFilter), "");
  EXPECT_EQ(globalVariableValue(cmd("dialplan show globals", globalVariableFilter("OUTMAXCHANS_2"))),
            std::nullopt);
}

}  // namespace
}  // namespace quorvel
