/*
 * Runs the backup runner end to end in a temporary directory: engine script, openssl, run record,
 * link request, upload and download. A test sets paths, schedule and components on the fixture,
 * builds a runner from them, starts work and calls waitIdle before it looks at files, events and
 * the log, because the work goes on in the runner's own threads. Schedule and shutdown tests
 * replace the process runner with one that records or blocks, so no program is started there. Time
 * comes from a fake clock, which makes archive names and schedule slots exact.
 */
#include "agent/backup/backup_runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/run_record.h"
#include "common/base64.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace quorvel::backup {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::LocalHttpServer;
using test::LogCapture;
using test::readFile;
using test::RefusingPort;
using test::ScopedTz;
using test::TempDir;

constexpr const char* kServerId = "0123456789";
// Distinctive enough to be searched for in logs and in /proc. The space in it also means the
// settings value has to be read up to the end of its line for decrypt to succeed.
constexpr const char* kPassword = "Adm1n s3cret!";

// Keeps published bodies in order. The runner publishes from its task threads while a test may be
// reading, hence the lock on both sides.
class RecordingPublisher final : public core::EventPublisher {
 public:
  void publishEvent(std::string body) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(body));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Records every program it is asked to run, with the wall time of the call, and fails them all.
class RecordingRunner final : public ProcessRunner {
 public:
  // Holds only a reference, so the clock has to outlive this object.
  explicit RecordingRunner(const Clock& clock) : clock_(clock) {}
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits&) override {
    std::lock_guard lock(mutex_);
    // Both vectors grow under one lock, so index i in calls_ and args_ is the same call.
    calls_.push_back({program, clock_.wallTime()});
    args_.push_back(args);
    // A result that holds exit status 1 means the program ran and failed, not that it could not be
    // started. The run ends at the engine, so one recorded call stands for one run.
    ProcessOutcome failed;
    failed.exitStatus = 1;
    return failed;
  }
  std::vector<std::pair<std::string, Clock::WallTime>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The components argument of each call.
  std::vector<std::string> components() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> each;
    // The engine gets --backup, --components and then the list, which puts the components at index
    // 2. A shorter argument list yields an empty string instead of reading past its end.
    for (const auto& args : args_) each.push_back(args.size() > 2 ? args[2] : "");
    return each;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::WallTime>> calls_;
  std::vector<std::vector<std::string>> args_;
};

// Holds every program it runs until released, then fails it. Counts the threads that ran one
// and have ended since.
class BlockingRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::string&, const std::vector<std::string>&, const ProcessLimits&) override {
    // Its destructor is the probe: it runs when the thread that called run() ends, which is later
    // than the return from run().
    struct CountsExit {
      ~CountsExit() { ++exited; }
    };
    thread_local CountsExit countsExit;  // destroyed as this thread ends
    // Each latch starts at 1 and may be counted down once, so one BlockingRunner serves one run
    // and one release().
    entered_.count_down();
    released_.wait();
    ProcessOutcome failed;
    failed.exitStatus = 1;
    return failed;
  }
  void waitEntered() { entered_.wait(); }
  void release() { released_.count_down(); }

  // Static because the thread-local probe belongs to no instance. It keeps counting for the whole
  // process, so a test compares it with a value taken beforehand.
  static inline std::atomic<int> exited{0};

 private:
  std::latch entered_{1};
  std::latch released_{1};
};

// Names of the direct entries, links included under their own names and not followed. As a set it
// does not depend on directory order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string response(int status, const std::string& body = {}) { return LocalHttpServer::ok(body, status); }

// The backup directory, the host settings file, the engine stand-in and the real openssl in a
// temporary directory; local time is UTC and the clock stands at 2026-03-07 09:05:03.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    // These seconds give 09:05:03 UTC on 7 March 2026, hence the archive name 20260307090503.tar
    // used throughout.
    clock_.setWallTime(Clock::WallTime(std::chrono::seconds(1772874303)));
    std::filesystem::create_directory(dir_.path() / "backup");
    paths_.settingsFile = dir_.write("quorvel.conf", std::string("mysqlrootpwd=x\namiadminpwd=") + kPassword + "\n");
    // The trailing slash matters: file names are appended to this path, and to stateDir, without a
    // separator.
    paths_.backupDir = dir_.file("backup") + "/";
    // Only named here, not created: the runner makes the directory itself, and one test checks the
    // mode it gets.
    paths_.stateDir = dir_.file("lib") + "/";
    paths_.openssl = "/usr/bin/openssl";
    // Comes after backupDir is set, since the script has that path written into it.
    setEngine("");
    options_.transfer.stall = 500ms;
  }
  void TearDown() override {
    // Ends the runner and joins its tasks while the clock, publisher and paths of the fixture
    // still exist.
    runner_.reset();
  }

  // The engine stand-in with extra environment assignments (shell words), and shell text run
  // in the backup directory after it succeeded.
  void setEngine(const std::string& extraEnv, const std::string& after = "") {
    paths_.backupEngine = dir_.write("backupengine",
                                     "#!/bin/sh\nQUORVEL_BACKUP_DIR='" + paths_.backupDir + "' QUORVEL_BACKUPENGINE_LOG='" +
                                         dir_.file("engine.log") + "' " + extraEnv + " '" QUORVEL_TEST_STANDINS
                                         "/backupengine' \"$@\" || exit $?\ncd '" + paths_.backupDir + "' || exit 1\n" +
                                         after + "\n",
                                     0755);
  }

  // What the configuration says now: schedule_ and components_.
  BackupRunner::SettingsSource settings() {
    // Captures the fixture, not the values, so a later change to schedule_ or components_ is seen
    // at the next call. Nothing locks them; the tests change them while the runner is idle.
    return [this] { return BackupSettings{schedule_, components_}; };
  }

  BackupRunner& runner(ProcessRunner& processes) {
    // emplace destroys an earlier runner first, which waits for its tasks, so a reference returned
    // by a previous call is dead from here on. Set paths_ and options_ before calling.
    runner_.emplace(events_, clock_, processes, paths_, kServerId, settings(), options_);
    return *runner_;
  }
  BackupRunner& runner() { return runner(processes_); }

  // Each call of the engine: its arguments.
  std::vector<std::vector<std::string>> engineCalls() const {
    std::vector<std::vector<std::string>> calls;
    // The log holds one line per call, with a NUL after each argument. This keeps an argument with
    // spaces or quotes in one piece, but an argument must not contain a newline. No log counts as
    // no calls.
    std::string log = readFile(dir_.file("engine.log"));
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\n", start);
      std::vector<std::string> args;
      // The last NUL stands right before the newline, so `a` lands on `end` and the loop stops
      // without adding an empty argument.
      for (size_t a = start; a < end;) {
        size_t nul = log.find('\0', a);
        args.push_back(log.substr(a, nul - a));
        a = nul + 1;
      }
      calls.push_back(args);
      start = end + 1;
    }
    return calls;
  }

  std::string decrypt(const std::string& path) {
    const std::string out = dir_.file("decrypted.tar");
    SystemProcessRunner processes;
    // openssl takes the first line of its standard input as the pass phrase, hence the newline
    // after the password.
    auto got = processes.runWithInput("/usr/bin/openssl",
                                      {"enc", "-d", "-aes-256-cbc", "-in", path, "-out", out, "-pass", "stdin"},
                                      std::string(kPassword) + "\n", kOpensslLimits);
    if (!got || !got->succeeded()) return "<openssl failed>";
    // With -O tar writes the member to standard output, so nothing is unpacked into the directory.
    auto listed = processes.run("/usr/bin/tar", {"-xOf", out, "components.txt"}, kOpensslLimits);
    return listed && listed->succeeded() ? listed->output : "<not a tar archive>";
  }

  ScopedTz utc_{"UTC"};
  TempDir dir_;
  FakeClock clock_;
  HostPaths paths_;
  BackupOptions options_;
  Schedule schedule_;
  std::string components_ = "as_db";  // with schedule_, what the settings source gives
  RecordingPublisher events_;
  SystemProcessRunner processes_;
  LogCapture log_;
  // Declared last and so destroyed first: it refers to members above it.
  std::optional<BackupRunner> runner_;
};

// The exact text of an event, key order included. The server id is spelled out here and has to
// match kServerId.
std::string event(const std::string& item, const std::string& value) {
  return R"({"serverid":"0123456789","type":"backup","item":")" + item + R"(","value":")" + value +
         R"(","email":""})";
}

TEST_F(Backups, RunLeavesOnlyTheEncryptedArchiveAndAsksForItsLink) {
  // The space, semicolon, $(id) and quotes would be split or executed if the list ever passed
  // through a shell unquoted.
  const std::string components = "as_db,as_config_files x;$(id) 'q'";
  components_ = components;
  runner().doBackup();
  // doBackup returns while the run is still going, so files and events are settled only after this
  // wait.
  runner_->waitIdle();

  EXPECT_EQ(engineCalls(), (std::vector<std::vector<std::string>>{
                               {"--backup", "--components", components, "--backupfile", "20260307090503.tar"}}))
      << "the components reach the engine as one argument";
  ASSERT_EQ(namesIn(paths_.backupDir), std::set<std::string>{"20260307090503.tar.aes256"}) << log_.text();
  EXPECT_EQ(decrypt(paths_.backupDir + "20260307090503.tar.aes256"), components + "\n")
      << "decrypts with openssl's defaults and the administrator password to the engine's archive";
  struct stat info {};
  // lstat looks at the name itself; stat would report the mode of a link's target.
  ASSERT_EQ(::lstat((paths_.backupDir + "20260307090503.tar.aes256").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "the web user may write the directory, not read the archive";
  EXPECT_FALSE(std::filesystem::exists(paths_.stateDir + kRunRecordName)) << "the run's record is dropped";
  EXPECT_EQ(events_.events(), std::vector<std::string>{event("requestBackupLink", "0123456789/20260307090503.tar.aes256")});
  const std::string logged = log_.text();
  EXPECT_NE(logged.find(" [*] Doing backup: " + components), std::string::npos) << logged;
  EXPECT_NE(logged.find(" [*] Requesting backup upload link"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kPassword), std::string::npos);
}

// Every process's argument vector and environment, read from /proc while the encryption runs.
TEST_F(Backups, PassPhraseReachesOpensslThroughNoArgumentVectorOrEnvironment) {
  // openssl itself, then held until the test has looked: the wrapper has the very arguments and
  // environment the agent gave.
  const std::string release = dir_.file("release");
  // The wrapper runs the real openssl, creates "held" and then waits for "release", at most 300
  // times 0.1 s, about 30 s, before handing on openssl's status. Its own command line keeps the
  // arguments visible in /proc for that time.
  paths_.openssl = dir_.write("openssl",
                              "#!/bin/sh\n/usr/bin/openssl \"$@\"\nstatus=$?\ntouch '" + dir_.file("held") +
                                  "'\ni=0\nwhile [ ! -e '" + release +
                                  "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\nexit $status\n",
                              0755);
  runner().doBackup();
  bool sawOpenssl = false;
  bool leaked = false;
  // Until the wrapper is released, or the run ended without reaching it (a failure is logged).
  for (int round = 0; round < 20000 && !std::filesystem::exists(release); ++round) {
    if (log_.text().find(" [!] ") != std::string::npos) break;
    // Read before the scan: once it is true, the whole scan below happens while the wrapper is
    // still waiting, and only then is the wrapper released.
    const bool held = std::filesystem::exists(dir_.file("held"));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the entries made up of digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = readFile(entry.path() / "cmdline");
      const std::string environ = readFile(entry.path() / "environ");
      if (cmdline.find(kPassword) != std::string::npos || environ.find(kPassword) != std::string::npos) leaked = true;
      if (cmdline.find("-aes-256-cbc") != std::string::npos) sawOpenssl = true;
    }
    if (held) dir_.write("release", "");
    std::this_thread::yield();
  }
  runner_->waitIdle();
  // Without this, a scan that missed the encryption would pass the leak check with nothing looked
  // at.
  EXPECT_TRUE(sawOpenssl) << "the encryption was seen running";
  EXPECT_FALSE(leaked) << "the pass phrase showed up in /proc";
  EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{"20260307090503.tar.aes256"}) << log_.text();
}

TEST_F(Backups, FailedRunDeletesItsFilesAndAsksForNoLink) {
  struct Case {
    const char* why;
    std::string engineEnv;
    // The scripts ignore their arguments and write to standard output at most. Two of them exit
    // with 0, so a good exit status alone must not count as a finished encryption.
    std::string openssl;  // script body; empty: the real one
    const char* logged;
  } cases[] = {
      {"engine fails: its status and the last line of its standard error", "QUORVEL_BACKUPENGINE_FAIL=3", "",
       " [!] Error trying to perform backup: exit status 3, backupengine: failing as asked\n"},
      {"openssl fails after a partial file", "", "printf partial; exit 1",
       "[!] Error trying to encrypt backup: "},
      {"openssl succeeds without output", "", "exit 0", "[!] Error trying to encrypt backup: "},
      {"openssl leaves a short file", "", "printf x; exit 0", "[!] Error trying to encrypt backup: "},
  };
  for (const auto& c : cases) {
    setEngine(c.engineEnv);
    paths_.openssl = c.openssl.empty() ? "/usr/bin/openssl" : dir_.write("openssl", "#!/bin/sh\n" + c.openssl + "\n", 0755);
    // A fresh capture per row, so a message of an earlier row cannot satisfy this one. events_ is
    // shared, so one stray link request fails the later rows as well.
    LogCapture log;
    runner().doBackup();
    runner_->waitIdle();
    EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{}) << c.why;
    EXPECT_EQ(events_.events(), std::vector<std::string>{}) << c.why << ": no link request";
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.why << ": " << log.text();
    EXPECT_EQ(log.text().find("Requesting backup upload link"), std::string::npos) << c.why;
  }
  {
    // Here the engine cannot be started at all, so the message carries the system's reason and the
    // path instead of an exit status.
    paths_.backupEngine = dir_.file("no-such-engine");
    LogCapture log;
    runner().doBackup();
    runner_->waitIdle();
    EXPECT_NE(log.text().find(" [!] Error trying to perform backup: fork/exec " + paths_.backupEngine +
                              ": No such file or directory\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{}) << "engine missing";
  }
  paths_.openssl = dir_.file("no-such-openssl");
  // Puts a working engine back; with the missing one from the block above, the run would end
  // before it reached openssl.
  setEngine("");
  LogCapture log;
  runner().doBackup();
  runner_->waitIdle();
  EXPECT_NE(log.text().find("[!] Error trying to encrypt backup: "), std::string::npos) << log.text();
  EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{}) << "openssl missing";
  EXPECT_EQ(events_.events(), std::vector<std::string>{}) << "openssl missing";
}

// The web user can write the backup directory: a link planted under a name of the run, before
// it or while the engine works, must not let root write (or read) where it points.
TEST_F(Backups, PlantedLinkRefusesTheRunAndIsLeftAsItWas) {
  const std::string target = dir_.write("precious", "precious");
  const std::string archive = "20260307090503.tar";
  const std::string sealed = archive + ".aes256";
  struct Case {
    const char* why;
    std::string plantedBefore;  // a link to `target` under this name before the run
    std::string engineAfter;    // shell text in the backup directory once the engine succeeded
    std::string planted;        // the name that holds the link afterwards
    // Links present beforehand are found before the engine starts; those that appear during its
    // work are found afterwards, so the names have to be checked at both points.
    bool engineRuns;
  } cases[] = {
      {"link at the encrypted name", sealed, "", sealed, false},
      {"link at the archive's name", archive, "", archive, false},
      {"link in place of the archive once written", "", "rm " + archive + " && ln -s '" + target + "' " + archive,
       archive, true},
      {"link at the encrypted name while the engine works", "", "ln -s '" + target + "' " + sealed, sealed, true},
  };
  for (const auto& c : cases) {
    // The clock stands still, so each row uses the same archive name and needs an empty directory.
    // The engine log goes too, because engineCalls counts everything in it.
    std::filesystem::remove_all(paths_.backupDir);
    std::filesystem::create_directory(paths_.backupDir);
    std::filesystem::remove(dir_.file("engine.log"));
    if (!c.plantedBefore.empty()) std::filesystem::create_symlink(target, paths_.backupDir + c.plantedBefore);
    setEngine("", c.engineAfter);
    LogCapture log;
    RecordingPublisher events;
    runner_.emplace(events, clock_, processes_, paths_, kServerId, settings(), options_);
    runner_->doBackup();
    runner_->waitIdle();
    EXPECT_TRUE(readFile(target) == "precious") << c.why << ": the link's target was written";
    EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{c.planted}) << c.why << ": " << log.text();
    // With the error code, a missing link gives an empty path and a failed comparison instead of
    // an exception.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(paths_.backupDir + c.planted, ec), target) << c.why << ": link kept";
    EXPECT_EQ(engineCalls().size(), c.engineRuns ? 1u : 0u) << c.why;
    EXPECT_EQ(events.events(), std::vector<std::string>{}) << c.why << ": no link request";
    EXPECT_NE(log.text().find("[!] Backup refused: "), std::string::npos) << c.why << ": " << log.text();
    EXPECT_FALSE(std::filesystem::exists(paths_.stateDir + kRunRecordName)) << c.why;
  }
}

// A FIFO in place of the archive: refused at once, not waited on for ever.
TEST_F(Backups, FifoInPlaceOfTheArchiveIsRefused) {
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does, so a
  // plain open would hang this test.
  setEngine("", "rm 20260307090503.tar && mkfifo 20260307090503.tar");
  runner().doBackup();
  runner_->waitIdle();
  EXPECT_NE(log_.text().find("[!] Backup refused: "), std::string::npos) << log_.text();
  EXPECT_EQ(events_.events(), std::vector<std::string>{});
}

// While the engine works, the state directory records the run (so that a start-up after a crash
// finds its archive), not yet announced.
TEST_F(Backups, RunIsRecordedBeforeTheEngineStarts) {
  // The script copies the record while the runner is still waiting for the engine. If the record
  // were not there yet, cp would fail and with it the run.
  setEngine("", "cp '" + paths_.stateDir + kRunRecordName + "' '" + dir_.file("seen") + "'");
  runner().doBackup();
  runner_->waitIdle();
  auto seen = decodeRunRecord(readFile(dir_.file("seen")));
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(*seen, (RunRecord{"20260307090503.tar", false}));
  struct stat info {};
  // SetUp did not create this directory, so mode 0700 is what the runner gave it.
  ASSERT_EQ(::stat(paths_.stateDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(paths_.stateDir + kRunRecordName));
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(Backups, SkippedRunStartsNoEngineAndTheAgentLives) {
  struct Case {
    const char* why;
    bool settingsFile;
    std::string components;
    const char* logged;
  } cases[] = {
      {"empty components", true, "", " [!] No components specified for backup. Skipping."},
      {"no host settings file, named with the cause", false, "as_db",
       " [!] No quorvel configuration found: open "},
      {"password read first, before the components are looked at", false, "",
       " [!] No quorvel configuration found"},
  };
  // Remembers the real path, since the rows overwrite the one in paths_.
  const std::string settings = paths_.settingsFile;
  for (const auto& c : cases) {
    // In the last row both the file and the components are missing; the message about the file
    // shows which is looked at first.
    paths_.settingsFile = c.settingsFile ? settings : dir_.file("missing.conf");
    LogCapture log;
    components_ = c.components;
    runner().doBackup();
    runner_->waitIdle();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.why << ": " << log.text();
    if (!c.settingsFile) {
      EXPECT_NE(log.text().find(paths_.settingsFile + ": No such file or directory\n"), std::string::npos)
          << c.why << ": " << log.text();
    }
    EXPECT_EQ(log.text().find("Doing backup"), std::string::npos) << c.why;
    EXPECT_EQ(engineCalls().size(), 0u) << c.why;
  }
}

TEST_F(Backups, OneRunAtATime) {
  setEngine("QUORVEL_BACKUPENGINE_WAIT='" + dir_.file("go") + "'");
  runner().doBackup();
  runner_->doBackup();
  // Checked without waiting: the second call is turned down before doBackup returns.
  EXPECT_NE(log_.text().find(" [!] A backup is already in progress. Skipping."), std::string::npos) << log_.text();
  dir_.write("go", "");
  runner_->waitIdle();
  EXPECT_EQ(engineCalls().size(), 1u);
  EXPECT_EQ(events_.events().size(), 1u);
  // The next archive is then named 20260307090504.tar; with the old second, its encrypted name
  // would be taken and the run refused.
  clock_.advance(1s);  // a second later: the first run's encrypted archive holds this second's name
  runner_->doBackup();  // the next one may start again
  runner_->waitIdle();
  EXPECT_EQ(engineCalls().size(), 2u);
}

// Checks 60.7 s apart (due 60 s after the previous one ended) for eight days from Saturday
// 00:00: the cadence slides across every second of the minute and steps over whole minutes.
TEST_F(Backups, ScheduleFiresOnceAWeekAtItsMinuteHoweverTheChecksDrift) {
  const Clock::WallTime saturday(std::chrono::seconds(1776470400));  // 2026-04-18 00:00 UTC
  const Clock::WallTime sunday1am = saturday + 25h;
  struct Case {
    const char* why;
    Schedule schedule;
    std::size_t runs;
  } cases[] = {
      {"Sunday 01:00", Schedule{true, 1, 60}, 1},
      {"disabled", Schedule{false, 1, 60}, 0},
      {"day out of range", Schedule{true, 0, 60}, 0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    clock.setWallTime(saturday);
    RecordingRunner processes(clock);
    schedule_ = c.schedule;
    runner_.emplace(events_, clock, processes, paths_, kServerId, settings(), options_);
    // Eight days in tenths of a second, divided by 607 tenths per check: 6912000 / 607 gives 11387
    // checks. The span holds a single Sunday, so an enabled valid schedule has one slot in it.
    constexpr int kChecks = 8 * 24 * 3600 * 10 / 607;
    for (int check = 0; check < kChecks; ++check) {
      runner_->checkBackup();
      // Waiting at each step keeps the recorded wall time equal to that of the check, before the
      // clock moves on.
      runner_->waitIdle();
      clock.advance(60700ms);
    }
    runner_->waitIdle();
    auto calls = processes.calls();
    ASSERT_EQ(calls.size(), c.runs) << c.why;
    if (c.runs == 1) {
      // Check 1483 after the start falls at 90018.1 s, which is 01:00:18.1 on Sunday. With 60.7 s
      // between checks, the first one after the slot is less than 61 s late.
      EXPECT_GE(calls[0].second, sunday1am) << c.why;
      EXPECT_LT(calls[0].second, sunday1am + 61s) << c.why;
    }
    // The clock and the process runner are locals of this iteration, so the runner has to go
    // before they do.
    runner_.reset();
  }
}

TEST_F(Backups, WallClockSteppedBackDoesNotRunTheSameSlotTwice) {
  RecordingRunner processes(clock_);
  schedule_ = Schedule{true, 1, 60};
  auto& backups = runner(processes);
  const Clock::WallTime sunday1am(std::chrono::seconds(1776560400));  // 2026-04-19 01:00 UTC
  clock_.setWallTime(sunday1am - 30s);
  backups.checkBackup();
  clock_.setWallTime(sunday1am + 30s);
  backups.checkBackup();
  // The next two checks, 20 s before and 40 s after 01:00, enclose the slot again. The times alone
  // would let it fire twice, so the runner has to remember which slot it has already served.
  clock_.setWallTime(sunday1am - 20s);  // a time sync steps back
  backups.checkBackup();
  clock_.setWallTime(sunday1am + 40s);
  backups.checkBackup();
  backups.waitIdle();
  EXPECT_EQ(processes.calls().size(), 1u);
  backups.doBackup();  // on demand, whatever the schedule says
  backups.waitIdle();
  EXPECT_EQ(processes.calls().size(), 2u);
}

// The settings are asked for at each check and each run: a schedule and components changed
// after the runner was made are what the next check goes by.
// The schedule is read at each check; scheduled runs keep the components read when the runner
// was made (until a restart), runs on demand take those of their moment.
TEST_F(Backups, EachCheckTakesTheScheduleAsItIsNow) {
  RecordingRunner processes(clock_);
  schedule_ = Schedule{true, 1, 60};  // Sunday 01:00
  auto& backups = runner(processes);
  const Clock::WallTime sunday1am(std::chrono::seconds(1776560400));  // 2026-04-19 01:00 UTC
  clock_.setWallTime(sunday1am - 30s);
  backups.checkBackup();
  clock_.setWallTime(sunday1am + 30s);
  backups.checkBackup();
  backups.waitIdle();
  ASSERT_EQ(processes.components(), std::vector<std::string>{"as_db"});

  schedule_ = Schedule{true, 2, 120};  // Monday 02:00
  components_ = "as_config_files,as_sounds";
  // Sunday 01:00 plus 25 hours is Monday 02:00, minute 120 of day 2.
  const Clock::WallTime monday2am = sunday1am + 25h;
  clock_.setWallTime(monday2am - 30s);
  backups.checkBackup();
  EXPECT_EQ(processes.calls().size(), 1u) << "the new minute has not begun";
  clock_.setWallTime(monday2am + 30s);
  backups.checkBackup();
  backups.waitIdle();
  // The second run shows both rules at once: it fires at the new minute, yet passes "as_db"
  // although components_ has changed.
  EXPECT_EQ(processes.components(), (std::vector<std::string>{"as_db", "as_db"}))
      << "the new schedule, the components of the start";

  schedule_.Enabled = false;
  // A week later, with checks on both sides of the slot: only the Enabled flag keeps this from
  // firing.
  clock_.setWallTime(monday2am + 7 * 24h - 30s);
  backups.checkBackup();
  clock_.setWallTime(monday2am + 7 * 24h + 30s);
  backups.checkBackup();
  backups.waitIdle();
  EXPECT_EQ(processes.calls().size(), 2u) << "disabled since";

  components_ = "as_dahdi";
  backups.doBackup();
  backups.waitIdle();
  EXPECT_EQ(processes.components().back(), "as_dahdi") << "a run on demand takes the components of its moment";
}

// The runner owns its tasks' threads: going away while a run works, it waits for the run and
// its thread to end, so nothing is left to run on in a runner that is gone.
TEST_F(Backups, RunnerDestroyedWhileATaskRunsJoinsIt) {
  BlockingRunner processes;
  // The counter is shared by the whole process, so only the difference belongs to this test.
  const int exitedBefore = BlockingRunner::exited;
  runner(processes).doBackup();
  // The task has to be inside run() before the runner is destroyed, otherwise there might be
  // nothing to wait for.
  processes.waitEntered();
  std::atomic<int> exitedWhenGone{-1};
  // Destruction blocks until the task ends, and the task waits for release(). On one thread the
  // two would wait for each other, so the runner is destroyed on a second one.
  std::thread destroyer([&] {
    runner_.reset();
    // Read as soon as the destructor returns. The probe counts when the task's thread ends, so 1
    // here means that the thread was joined, not merely that run() had returned.
    exitedWhenGone = BlockingRunner::exited - exitedBefore;
  });
  processes.release();
  destroyer.join();
  EXPECT_EQ(exitedWhenGone, 1) << "the task's thread had ended when the runner was gone";
  EXPECT_NE(log_.text().find(" [!] Error trying to perform backup"), std::string::npos) << "the run went to its end";
}

TEST_F(Backups, UploadCompletesOnlyOnA2xxAnswer) {
  const std::string content = "encrypted archive";
  struct Case {
    const char* why;
    int status;  // 0: no server
    bool done;
  } cases[] = {
      {"accepted", 200, true},
      {"refused", 403, false},
      {"server error", 500, false},
      {"no server", 0, false},
  };
  for (const auto& c : cases) {
    // Written anew for each row, since a successful upload deletes the file.
    const std::string file = dir_.write("backup/20260307090503.tar.aes256", content);
    std::string received;
    LocalHttpServer server([&](const LocalHttpServer::Request& r) {
      // Set on the server's side of the exchange and read only after waitIdle and the runner's
      // reset.
      received = r.body;
      return response(c.status);
    });
    RefusingPort refusing;
    // Status 0 picks an address that refuses connections, so the upload fails without any answer.
    // The local server is running in that row too but is not addressed.
    const std::string url = c.status == 0 ? "http://" + refusing.hostPort() + "/up" : server.url("/up");
    LogCapture log;
    RecordingPublisher events;
    runner_.emplace(events, clock_, processes_, paths_, kServerId, settings(), options_);
    runner_->backupLink({"backuplink", base64Encode(url), "0123456789/20260307090503.tar.aes256"});
    runner_->waitIdle();
    // Destroys the runner while the publisher and server of this iteration still exist.
    runner_.reset();
    const std::string logged = log.text();
    EXPECT_NE(logged.find(" [*] Starting Backup upload to Quorvel Network Cloud Storage"), std::string::npos);
    if (c.done) {
      EXPECT_EQ(received, content) << c.why;
      EXPECT_FALSE(std::filesystem::exists(file)) << c.why;
      EXPECT_NE(logged.find(" [*] Upload completed: " + file), std::string::npos) << c.why << ": " << logged;
      // This event carries the bare file name, whereas the link request puts the server id and a
      // slash before it.
      EXPECT_EQ(events.events(), std::vector<std::string>{event("uploadDone", "20260307090503.tar.aes256")});
    } else {
      EXPECT_EQ(readFile(file), content) << c.why << ": kept for a later link";
      EXPECT_EQ(logged.find("Upload completed"), std::string::npos) << c.why;
      EXPECT_NE(logged.find("[!] Backup upload failed: "), std::string::npos) << c.why << ": " << logged;
      EXPECT_EQ(events.events(), std::vector<std::string>{}) << c.why;
    }
    EXPECT_EQ(logged.find(url), std::string::npos) << "the address may carry a signature";
  }
}

TEST_F(Backups, UploadSendsNoLinkedFile) {
  const std::string target = dir_.write("precious", "precious");
  std::filesystem::create_symlink(target, paths_.backupDir + "20260307090503.tar.aes256");
  // The server would accept an upload, so zero requests means the link was refused before anything
  // was sent.
  LocalHttpServer server([](const LocalHttpServer::Request&) { return response(200); });
  runner().backupLink({"backuplink", base64Encode(server.url("/up")), "0123456789/20260307090503.tar.aes256"});
  runner_->waitIdle();
  EXPECT_EQ(server.requests(), 0) << "nothing sent";
  EXPECT_NE(log_.text().find("[!] Backup upload failed: "), std::string::npos) << log_.text();
  EXPECT_EQ(std::filesystem::read_symlink(paths_.backupDir + "20260307090503.tar.aes256"), target);
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(events_.events(), std::vector<std::string>{});
}

TEST_F(Backups, BackupLinkRequestsThatUploadNothing) {
  const std::string file = dir_.write("backup/x.aes256", "kept");
  LocalHttpServer server([](const LocalHttpServer::Request&) { return response(200); });
  const std::string link = base64Encode(server.url("/up"));
  struct Case {
    const char* why;
    std::vector<std::string> fields;
    // The log calls a link valid as soon as its address decodes. A missing or unusable file
    // reference therefore still gets the "valid" message, but no upload follows.
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {"one word", {"backuplink"}, nullptr},
      {"address not Base64", {"backuplink", "%%%%", "id/x.aes256"}, " [!] Received invalid upload link, cannot perform backup"},
      {"no file reference", {"backuplink", link}, " [.] Received valid upload link"},
      {"name ..", {"backuplink", link, "id/.."}, " [.] Received valid upload link"},
      {"empty name", {"backuplink", link, "id/"}, " [.] Received valid upload link"},
      {"no slash", {"backuplink", link, "x.aes256"}, " [.] Received valid upload link"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    runner().backupLink(c.fields);
    runner_->waitIdle();
    if (c.logged == nullptr) {
      EXPECT_EQ(log.text(), "") << c.why;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.why << ": " << log.text();
    }
  }
  // Counted once after the loop, so it covers all the rows.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(readFile(file), "kept");
  EXPECT_EQ(events_.events(), std::vector<std::string>{});
}

TEST_F(Backups, DownloadStaysInTheBackupDirectory) {
  LocalHttpServer server([](const LocalHttpServer::Request&) { return response(200, "restored"); });
  const std::string link = base64Encode(server.url("/get"));
  for (const char* name : {"../db", "/etc/passwd", ".", ".."}) {
    // Each turn makes a new runner, and replacing the old one waits for its tasks, so a download
    // started by an earlier name would be finished by the time of the checks.
    runner().downloadBackupRequest({"downloadbackup", link, name});
  }
  runner().downloadBackupRequest({"downloadbackup", link});
  runner_->waitIdle();
  EXPECT_EQ(server.requests(), 0) << "nothing fetched";
  // Lists the parent of the backup directory, where "../db" would have ended up.
  EXPECT_EQ(namesIn(dir_.path().string()), (std::set<std::string>{"backup", "backupengine", "quorvel.conf"}));
  EXPECT_EQ(namesIn(paths_.backupDir), std::set<std::string>{});

  // The same server and link with a plain name do fetch the file, so it was the names and the
  // missing word that stopped the requests above.
  runner_->downloadBackupRequest({"downloadbackup", link, "restore.tgz"});
  runner_->waitIdle();
  EXPECT_EQ(readFile(paths_.backupDir + "restore.tgz"), "restored");
}

}  // namespace
}  // namespace quorvel::backup
