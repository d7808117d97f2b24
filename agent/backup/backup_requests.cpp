/*
 * Names and recognises backup archives, finds whether a weekly minute has begun since an earlier
 * check, and turns the split fields of two requests into values. Nothing is kept between calls, so
 * the caller remembers its last check and passes it in. parseBackupLink hands its file reference
 * on unchecked; referencedFileName is the step that reduces it to a plain name.
 */
#include "agent/backup/backup_requests.h"

#include <chrono>
#include <cstdio>

#include "common/base64.h"
#include "common/files.h"

namespace quorvel::backup {
namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// One day more than the weekly period, so a whole week stays in reach while the search is held to
// 11520 minutes.
constexpr std::chrono::hours kLookBack{24 * 8};

}  // namespace

std::string archiveName(const std::tm& local) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.tar", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool isArchiveName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tar";
  constexpr std::size_t kDigits = 14;
  return name.size() == kDigits + kSuffix.size() && name.ends_with(kSuffix) &&
         name.substr(0, kDigits).find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Clock::WallTime> scheduledMinuteBegan(const Schedule& schedule, Clock::WallTime previous,
                                                   Clock::WallTime now) {
  if (!schedule.Enabled || schedule.DayOfWeek < 1 || schedule.DayOfWeek > 7 || schedule.MinuteOfDay < 0 ||
      schedule.MinuteOfDay >= kMinutesPerDay) {
    return std::nullopt;
  }
  using std::chrono::minutes;
  // With previous 10:04:30 and now 10:05:30 the loop tries 10:05:00 alone. A start equal to
  // previous is left out, as it belongs to the interval that ended there. A previous later than
  // now gives nothing.
  if (previous < now - kLookBack) previous = now - kLookBack;
  // Every start of a minute in (previous, now], latest first.
  for (auto start = std::chrono::floor<minutes>(now); start > previous; start -= minutes(1)) {
    const std::tm local = localTime(start);
    // tm_wday is 0 for Sunday, so Monday 02:30 matches DayOfWeek 2 and MinuteOfDay 150.
    if (local.tm_wday + 1 == schedule.DayOfWeek && local.tm_hour * 60 + local.tm_min == schedule.MinuteOfDay) {
      return Clock::WallTime(start);
    }
  }
  return std::nullopt;
}

std::optional<std::string> referencedFileName(std::string_view fileRef) {
  const std::size_t slash = fileRef.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = fileRef.substr(slash + 1);
  // From "7/a.tar/x" this leaves "a.tar"; without a second slash, find gives npos and substr keeps
  // the rest.
  name = name.substr(0, name.find('/'));
  if (!isPlainFileName(name)) return std::nullopt;
  return std::string(name);
}

BackupLink parseBackupLink(const std::vector<std::string>& fields) {
  BackupLink link;
  if (fields.size() < 2) return link;
  auto url = decodeBase64(fields[1]);
  if (!url) {
    link.verdict = BackupLink::Verdict::kInvalidLink;
    return link;
  }
  link.url = std::move(*url);
  if (fields.size() < 3) {
    link.verdict = BackupLink::Verdict::kNoFile;
    return link;
  }
  link.verdict = BackupLink::Verdict::kUpload;
  link.fileRef = fields[2];
  return link;
}

std::optional<DownloadRequest> parseDownloadBackup(const std::vector<std::string>& fields) {
  // The size test must come first, since fields[2] is read right after it.
  if (fields.size() < 3 || !isPlainFileName(fields[2])) return std::nullopt;
  return DownloadRequest{decodeBase64Prefix(fields[1]), fields[2]};
}

}  // namespace quorvel::backup
