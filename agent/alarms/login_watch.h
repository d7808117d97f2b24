// The web login watch: one "login" alarm for each successful login to the PBX web interface
// that is newer than every one seen before, read from the interface's audit log.
//
// A login line is any line holding "Web Interface login suc". Words are cut at every single
// blank (two blanks give an empty word); words 1 to 3 carry the time stamp in one enclosing
// character on each side ("[Jan 15 09:07:03]"), word 13 the user, word 15 where from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"

namespace quorvel::alarms {

inline constexpr const char* kAuditLog = "/var/log/quorvel/audit.log";
inline constexpr std::string_view kLoginMark = "Web Interface login suc";
// Longest line looked at, without its line end; a longer one is not a login line.
inline constexpr std::size_t kMaxAuditLine = 64 * 1024;

// A time stamp as seconds of a calendar without zone (the wall-clock reading itself, counted as
// if it were UTC), so that stamps compare as they read. kZeroTime is the time of a stamp that
// does not fit the layout: it is never later than anything.
using StampTime = std::int64_t;
inline constexpr StampTime kZeroTime = INT64_MIN;

struct LoginLine {
  std::string stamp;  // "2024 Jan 5 09:07:03": the year, then words 1 to 3 less their enclosing characters
  StampTime time = kZeroTime;
  std::string user;  // word 13
  std::string from;  // word 15

  bool operator==(const LoginLine&) const = default;
};

// Pure: "<year> <month abbreviation> <day in one or two digits> <h>:<mm>:<ss>" as a StampTime,
// or kZeroTime when it does not fit (unknown month, a day the month does not have, a blank
// too many, anything left over).
StampTime parseStamp(std::string_view text);

// Pure: the login line's data, dated in `now`'s year, or in the year before when that would
// put it more than a day after `now` (a December login read in January). `now` is the
// wall-clock reading of the local time zone. Nothing for a line that is not a login line, or
// one too short to carry words 13 and 15 and a time stamp.
std::optional<LoginLine> parseLoginLine(std::string_view line, const std::tm& now);

// The last login line of the file at `path`, read backwards from its end in blocks, so the
// cost is that of the text after it, not of the whole log. Lines longer than kMaxAuditLine
// are skipped. Nothing when the file cannot be opened or holds no login line.
std::optional<LoginLine> findLastLogin(const std::string& path, const std::tm& now);

struct LoginCheck {
  Alarms alarms;                          // at most one
  std::optional<StampTime> lastloginTime;  // what the next cycle compares with
};

// Pure: the decision on the log's last login line `last` (none when the log holds none or
// cannot be read) against `lastloginTime`, the newest login seen before (none when none was
// seen yet, by this run or an earlier one). An alarm when the line is later than that; the
// first login seen only sets the mark; nothing found changes nothing.
LoginCheck decideLastLogin(const AlertConfig& config, const std::string& serverId, const std::optional<LoginLine>& last,
                           std::optional<StampTime> lastloginTime);

// The check: decideLastLogin on findLastLogin of `auditLog`. With `WebLogin` off the log is not
// opened and the mark is kept. `now` is the local wall-clock time of this cycle.
LoginCheck checkLastLogin(const AlertConfig& config, const std::string& serverId, const std::tm& now,
                          const std::string& auditLog, std::optional<StampTime> lastloginTime);

// `lastloginTime` between cycles, for the alarm job alone: `lastloginTime` is the mark an
// earlier run of the agent left (none on a fresh host).
class LoginWatch {
 public:
  explicit LoginWatch(std::string auditLog = kAuditLog, std::optional<StampTime> lastloginTime = std::nullopt)
      : auditLog_(std::move(auditLog)), lastloginTime_(lastloginTime) {}

  // At most one alarm: for the last login line of the log when it is later than every login
  // seen before. The first login seen only sets the mark. With `WebLogin` off the log is not
  // opened. `now` is the local wall-clock time of this cycle.
  Alarms checkLastLogin(const AlertConfig& config, const std::string& serverId, const std::tm& now);

  std::optional<StampTime> lastloginTime() const { return lastloginTime_; }

 private:
  std::string auditLog_;
  std::optional<StampTime> lastloginTime_;
};

}  // namespace quorvel::alarms
