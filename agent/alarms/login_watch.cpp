// The audit log only grows (until it is rotated), and only its last login line matters, so
// the watch reads it backwards from its end in 64 KiB blocks and stops at the first login line
// it meets: on a 1 GiB log whose last login is near the end that is one or two reads instead of
// a gigabyte every 30 s. A line is assembled only up to kMaxAuditLine; a longer one is skipped
// as a whole (it cannot be a login line the interface wrote), so text planted in a failed
// login entry cannot hide the logins before or after it.
#include "agent/alarms/login_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"

namespace quorvel::alarms {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr StampTime kDay = 24 * 60 * 60;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

StampTime stampOf(std::int64_t year, unsigned month, unsigned day, int hour, int minute, int second) {
  return daysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
}

// Reads `min` to `max` decimal digits from the front of `text`.
bool takeNumber(std::string_view& text, std::size_t min, std::size_t max, int& out) {
  std::size_t n = 0;
  int value = 0;
  while (n < max && n < text.size() && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n < min) return false;
  text.remove_prefix(n);
  out = value;
  return true;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The month of a three-letter English abbreviation, in any letter case; 0 when none.
unsigned takeMonth(std::string_view& text) {
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() < 3) return 0;
  char lower[3];
  for (int i = 0; i < 3; ++i) lower[i] = static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i]);
  for (unsigned m = 0; m < kMonths.size(); ++m) {
    if (std::string_view(lower, 3) == kMonths[m]) {
      text.remove_prefix(3);
      return m + 1;
    }
  }
  return 0;
}

// Cuts at every single blank: "a  b" is "a", "", "b".
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return out;
    line.remove_prefix(blank + 1);
  }
}

// What to do with one line met on the way back: nothing, or the answer.
std::optional<LoginLine> consider(std::string_view line, const std::tm& now) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return parseLoginLine(line, now);
}

}  // namespace

StampTime parseStamp(std::string_view text) {
  int year = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!takeNumber(text, 4, 4, year) || !take(text, ' ')) return kZeroTime;
  const unsigned month = takeMonth(text);
  if (month == 0 || !take(text, ' ') || !takeNumber(text, 1, 2, day) || !take(text, ' ')) return kZeroTime;
  if (!takeNumber(text, 1, 2, hour) || !take(text, ':') || !takeNumber(text, 2, 2, minute) || !take(text, ':') ||
      !takeNumber(text, 2, 2, second) || !text.empty()) {
    return kZeroTime;
  }
  if (day < 1 || static_cast<unsigned>(day) > daysIn(month, year) || hour > 23 || minute > 59 || second > 59) {
    return kZeroTime;
  }
  return stampOf(year, month, static_cast<unsigned>(day), hour, minute, second);
}

std::optional<LoginLine> parseLoginLine(std::string_view line, const std::tm& now) {
  if (line.find(kLoginMark) == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> w = words(line);
  if (w.size() < 15) return std::nullopt;
  std::string joined = std::string(w[0]) + " " + std::string(w[1]) + " " + std::string(w[2]);
  joined = joined.substr(1, joined.size() - 2);  // always at least two blanks long

  const std::int64_t year = now.tm_year + 1900;
  const StampTime nowStamp = stampOf(year, static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday),
                                     now.tm_hour, now.tm_min, now.tm_sec);
  LoginLine out{std::to_string(year) + " " + joined, kZeroTime, std::string(w[12]), std::string(w[14])};
  out.time = parseStamp(out.stamp);
  if (out.time != kZeroTime && out.time > nowStamp + kDay) {
    // Written last year: a date more than a day ahead of now cannot be a login that happened.
    out.stamp = std::to_string(year - 1) + " " + joined;
    out.time = parseStamp(out.stamp);
  }
  return out;
}

std::optional<LoginLine> findLastLogin(const std::string& path, const std::tm& now) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the alarm job.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::vector<char> block(kBlock);
  std::string pending;    // the end of a line whose beginning lies further back
  bool overlong = false;  // the line being assembled is longer than kMaxAuditLine
  auto addFront = [&](std::string_view piece) {
    if (overlong) return;
    if (pending.size() + piece.size() > kMaxAuditLine) {
      overlong = true;
      pending.clear();
      return;
    }
    pending.insert(0, piece);
  };

  off_t pos = st.st_size;
  while (pos > 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(kBlock)));
    const off_t start = pos - static_cast<off_t>(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd.get(), block.data() + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // a read error, or the log was cut short under us
      got += static_cast<std::size_t>(n);
    }
    pos = start;

    std::string_view text(block.data(), want);
    for (;;) {
      const std::size_t newline = text.rfind('\n');
      if (newline == std::string_view::npos) {
        addFront(text);
        break;
      }
      addFront(text.substr(newline + 1));
      if (!overlong) {
        if (auto login = consider(pending, now)) return login;
      }
      pending.clear();
      overlong = false;
      text = text.substr(0, newline);
    }
  }
  if (!overlong) return consider(pending, now);
  return std::nullopt;
}

LoginCheck decideLastLogin(const AlertConfig& config, const std::string& serverId, const std::optional<LoginLine>& last,
                           std::optional<StampTime> lastloginTime) {
  if (!last) return {{}, lastloginTime};
  if (!lastloginTime) return {{}, last->time};
  if (last->time <= *lastloginTime) return {{}, lastloginTime};
  return {{Alarm{serverId, "login", last->user, last->stamp + "," + last->user + "," + last->from, config.Email}},
          last->time};
}

LoginCheck checkLastLogin(const AlertConfig& config, const std::string& serverId, const std::tm& now,
                          const std::string& auditLog, std::optional<StampTime> lastloginTime) {
  if (!config.WebLogin) return {{}, lastloginTime};
  return decideLastLogin(config, serverId, findLastLogin(auditLog, now), lastloginTime);
}

Alarms LoginWatch::checkLastLogin(const AlertConfig& config, const std::string& serverId, const std::tm& now) {
  LoginCheck checked = alarms::checkLastLogin(config, serverId, now, auditLog_, lastloginTime_);
  lastloginTime_ = checked.lastloginTime;
  return std::move(checked.alarms);
}

}  // namespace quorvel::alarms
