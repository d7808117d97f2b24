#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

std::tm sampleTime() {
  std::tm t{};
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

}  // namespace
}  // namespace quorvel
