#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

std::tm sampleTime() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  return t;
}

TEST(LogFormat, DateTimePaddedAndLineEndAdded) {
  const std::tm t = sampleTime();
  // The two blanks are one that closes the stamp and one that opens the message.
  EXPECT_EQ(log::formatLine(t, " [*] Awaiting requests"), "2026/01/05 07:03:09  [*] Awaiting requests\n");
  EXPECT_EQ(log::formatLine(t, "connection closed <nil>\n"), "2026/01/05 07:03:09 connection closed <nil>\n")
      << "a message that ends in a line end gets no second one";
}

TEST(LogFormat, OutsideTextNeverStartsALineOfItsOwn) {
  using namespace std::string_literals;
  struct Case {
    const char* why;
    std::string message;
    std::string logged;  // after the stamp, without the final line end
  } cases[] = {
      {"a forged line in a request body", " [.] x\n2026/01/05 07:03:09  [*] Host: forged",
       R"( [.] x\n2026/01/05 07:03:09  [*] Host: forged)"},
      {"a carriage return that would overwrite the line on a terminal", "ok\rFAILED", R"(ok\rFAILED)"},
      {"only the last line end is the line's own", "a\n\n", R"(a\n)"},
      {"PBX output of several lines stays one line", " [=] line one\r\nline two\n", R"( [=] line one\r\nline two)"},
      {"tab, NUL, escape and delete", "a\tb\0c\x1b[31md\x7f"s, R"(a\tb\x00c\x1b[31md\x7f)"},
      {"well-formed UTF-8 is kept", "Günter € 😀", "Günter € 😀"},
      {"a C1 control (U+009B, CSI) is escaped", "a\xc2\x9b" "b", R"(a\xc2\x9bb)"},
      {"bytes that are not UTF-8 are escaped one by one", "\xff\xc3(\xe2\x82", R"(\xff\xc3(\xe2\x82)"},
      {"overlong and surrogate forms are not UTF-8", "\xc0\xaf\xed\xa0\x80", R"(\xc0\xaf\xed\xa0\x80)"},
      {"backslashes are left alone", R"(C:\path\n)", R"(C:\path\n)"},
      {"an empty message is an empty line", "", ""},
  };
  for (const auto& c : cases) {
    // For "a\n\n" one line end is taken off, the other becomes a backslash and an n, and the real
    // one is added back.
    EXPECT_EQ(log::formatLine(sampleTime(), c.message), "2026/01/05 07:03:09 " + c.logged + "\n") << c.why;
  }
}

TEST(LogLine, EveryMessageIsExactlyOneLine) {
  test::LogCapture capture;
  log::line(" [.] getip\n [*] injected");
  log::printf("[!] %s: %s", "", "error from a peer\r\nsecond line");
  const std::string text = capture.text();
  int lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 2) << text;
  EXPECT_NE(text.find(R"( [.] getip\n [*] injected)" "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"( [!] : error from a peer\r\nsecond line)" "\n"), std::string::npos) << text;
}

// The log sent to a file of its own, as the journal's stream would be, with JOURNAL_STREAM set
// (or cleared) for the life of the object.
class JournalFile {
 public:
  explicit JournalFile(const char* name) : path_(dir_.file(name)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    id_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (const char* old = ::getenv("JOURNAL_STREAM")) old_ = old;
  }
  ~JournalFile() {
    log::setFd(-1);
    if (old_) ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    ::close(fd_);
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // "<device>:<inode>" of this file.
  const std::string& id() const { return id_; }

  // Points the log here and lets it look for the journal with JOURNAL_STREAM set to `value`.
  void detect(const std::optional<std::string>& value) {
    if (value) ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    log::setFd(fd_);
    log::detectJournal();
  }

  // What one call wrote, the file emptied before it.
  template <typename Fn>
  std::string written(Fn log) {
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    log();
    return test::readFile(path_);
  }

 private:
  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string id_;
  std::optional<std::string> old_;
};

using log::Priority;

TEST(LogJournal, FailuresCarryTheirPriorityWhenTheLogIsTheJournal) {
  JournalFile journal("journal");
  journal.detect(journal.id());
  struct Case {
    const char* why;
    std::optional<Priority> priority;  // nothing: the message's own class
    std::string message;
    std::string prefix;
  } cases[] = {
      {"a failure the agent goes on after", std::nullopt, " [!] MySQL ping failed: gone", "<4>"},
      {"the same without the leading blank", std::nullopt, "[!] json problem: bad", "<4>"},
      {"progress", std::nullopt, " [*] Awaiting requests", ""},
      {"a request traced", std::nullopt, " [.] getip", ""},
      {"a marker later in the line is not a class", std::nullopt, " [*] Host: [!] x", ""},
      {"a marker without its blank", std::nullopt, "[!]x", ""},
      {"an empty line", std::nullopt, "", ""},
      {"a line that ends the process", Priority::kError, " [!] Broker connection lost: eof", "<3>"},
      {"the process's last line", Priority::kError, "connection closed <nil>", "<3>"},
      {"a warning given as such", Priority::kWarning, "x", "<4>"},
      {"a notice", Priority::kNotice, " [*] Trunk 7 restored: limit \"10\" put back", "<5>"},
      {"info given as such, marker or not", Priority::kInfo, " [!] x", ""},
  };
  for (const auto& c : cases) {
    const std::string text = journal.written([&] {
      if (c.priority) log::line(*c.priority, c.message);
      else log::line(c.message);
    });
    ASSERT_GE(text.size(), c.prefix.size() + 20) << c.why;
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << c.why << ": " << text;
    EXPECT_EQ(text.substr(c.prefix.size() + 4, 1), "/") << c.why << ": the stamp follows the prefix: " << text;
    EXPECT_EQ(text.substr(c.prefix.size() + 20), c.message + "\n") << c.why << ": the text is unchanged";
  }
  const std::string printed = journal.written([] { log::printf("[!] %s: %s", "Error", "full"); });
  EXPECT_EQ(printed.substr(0, 4), "<4>2") << printed;
}

TEST(LogJournal, ElsewhereNoLineCarriesAPriority) {
  JournalFile journal("journal");
  JournalFile other("other");
  struct Case {
    const char* why;
    std::optional<std::string> value;
  } cases[] = {
      {"outside systemd", std::nullopt},
      {"empty", ""},
      {"garbage", "journal"},
      {"no inode", journal.id().substr(0, journal.id().find(':') + 1)},
      {"no device", journal.id().substr(journal.id().find(':'))},
      {"something after the inode", journal.id() + "x"},
      {"a sign before the device", "+" + journal.id()},
      {"another file (standard error redirected under systemd)", other.id()},
  };
  for (const auto& c : cases) {
    journal.detect(c.value);
    const std::string text = journal.written([] {
      log::line(" [!] MySQL ping failed: gone");
      log::line(Priority::kError, "connection closed <nil>");
      log::line(Priority::kNotice, " [*] Trunk 7 restored");
    });
    EXPECT_EQ(text.find('<'), text.find("<nil>")) << c.why << ": " << text;
    EXPECT_EQ(text.substr(0, 2), "20") << c.why << ": " << text;
  }
}

}  // namespace
}  // namespace quorvel
