// One audit-log line through parseLoginLine, read at two instants (mid-year and New Year's
// morning), and its time stamp through parseStamp. Properties: only a line holding the login
// mark gives a login; its stamp is the reading's year, or the year before, a blank and words 1
// to 3 less their enclosing characters; user and origin hold no blank; the time is the stamp's,
// and a login never lies more than a day after the reading.
#include <ctime>
#include <string>

#include "agent/alarms/login_watch.h"
#include "fuzz/check.h"

namespace {

std::tm at(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::alarms;
  const std::string_view line = quorvel::fuzz::asText(data, size);
  for (const std::tm& now : {at(2026, 6, 15, 12), at(2027, 1, 1, 0)}) {
    const std::optional<LoginLine> login = parseLoginLine(line, now);
    if (!login) continue;
    FUZZ_CHECK(line.find(kLoginMark) != std::string_view::npos);
    const std::string year = std::to_string(now.tm_year + 1900);
    const std::string before = std::to_string(now.tm_year + 1900 - 1);
    FUZZ_CHECK(login->stamp.rfind(year + " ", 0) == 0 || login->stamp.rfind(before + " ", 0) == 0);
    FUZZ_CHECK(line.find(login->stamp.substr(5)) != std::string_view::npos);
    FUZZ_CHECK(login->user.find(' ') == std::string::npos && login->from.find(' ') == std::string::npos);
    FUZZ_CHECK(login->time == parseStamp(login->stamp));
    const StampTime reading = parseStamp(year + (now.tm_mon == 0 ? " Jan 1 00:00:00" : " Jun 15 12:00:00"));
    FUZZ_CHECK(login->time == kZeroTime || login->time <= reading + 24 * 60 * 60);
  }
  (void)parseStamp(line);
  return 0;
}
