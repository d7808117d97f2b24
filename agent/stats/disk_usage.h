// The mount table, the size figures of a mounted file system, and the "getdisk" report built
// from them. The same partition list and used percentage serve the disk alarms and the
// default list of watched partitions in the alert configuration.
//
// The parsers and formatters are pure; only Mounts (a file read), DiskUsage (statvfs) and
// getDiskUsage touch the host.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvel::stats {

inline constexpr const char* kMountTable = "/proc/self/mounts";
// Longest mount table line accepted, not counting its line end (a 64 KiB line buffer).
inline constexpr std::size_t kMaxMountLine = 65535;

// One line of the mount table. Path is kept exactly as the table writes it: the kernel's
// octal escapes ("\040" for a blank) are not decoded.
struct Mount {
  std::string Device;      // the mounted device or source
  std::string Path;        // the mount point
  std::string Filesystem;  // the file-system type
  std::string Flags;       // the mount options

  bool operator==(const Mount&) const = default;
};

// Size figures of one mounted file system, in bytes.
struct DiskStatus {
  std::uint64_t All = 0;    // total blocks
  std::uint64_t Used = 0;   // total minus free blocks
  std::uint64_t Free = 0;   // free blocks
  std::uint64_t Avail = 0;  // blocks an unprivileged user may still fill

  bool operator==(const DiskStatus&) const = default;
};

// Pure: the lines of a mount table. Each line is split at single blanks into at most five
// parts; a line without exactly five parts, or longer than kMaxMountLine, fails the whole
// table. The fifth part (dump and pass numbers) is dropped.
Result<std::vector<Mount>> parseMounts(std::string_view table);

// The host's mount table, in table order (`table` is replaceable for tests).
Result<std::vector<Mount>> Mounts(const std::string& table = kMountTable);

// The figures of the file system that holds `path`; all 0 when the kernel cannot tell.
DiskStatus DiskUsage(const std::string& path);

// Used share of the space users can fill, in whole percent (halves rounded away from zero):
// used KiB × 100 ÷ (used KiB + available KiB). A file system with neither used nor available
// space (figures that could not be read, or an empty pseudo file system) counts as 0 %.
std::int64_t usedPercent(const DiskStatus& status);

// Pure: the mount points worth reporting, in table order: none under "/dev", "/proc", "/sys"
// or "/run" (plain text prefixes, so "/devdata" is out too), none whose device begins with
// "rpc", and each mount point once (its first line).
std::vector<std::string> partitionList(const std::vector<Mount>& mounts);

// The partition list of the host's mount table; empty when the table cannot be read.
std::vector<std::string> getDiskPartitions(const std::string& table = kMountTable);

// Pure: the chart-tools datasource response for one request: a time column, two annotation
// columns and one number column per partition, and a single row with `now` (month counted from
// 0) and the percentages.
std::string formatDiskReport(std::string_view requestId, const std::tm& now,
                             const std::vector<std::pair<std::string, std::int64_t>>& partitions);

// The "getdisk" reply: the report of every partition of the host's mount table at `now`
// (local time). A table that cannot be read gives a report without partitions.
std::string getDiskUsage(std::string_view requestId, const std::tm& now, const std::string& table = kMountTable);

}  // namespace quorvel::stats
