// Disk figures for the "getdisk" report and the disk alarms.
//
// The mount table is read whole and parsed apart from the read, so the filtering rules are
// tested on fixture text. Percentages are taken of used + available space (not of the total),
// so a file system whose only free blocks are reserved for root shows 100 %. Sizes come from
// statvfs: block counts times the fragment size, the unit the kernel counts blocks in (equal to
// the preferred block size on ext4, xfs and tmpfs).
//
// The report is a JavaScript call that the remote service evaluates; mount points go into it
// between double quotes, so a double quote in a mount point (the kernel escapes only blanks,
// tabs, line ends and backslashes) is written as \" and cannot end the label early.
#include "agent/stats/disk_usage.h"

#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "common/files.h"

namespace quorvel::stats {
namespace {

// The line's five parts split at single blanks, the fifth keeping the rest of the line.
bool splitMountLine(std::string_view line, Mount& mount) {
  std::string_view parts[5];
  std::size_t count = 0;
  while (count < 4) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) break;
    parts[count++] = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  parts[count++] = line;
  if (count != 5) return false;
  mount = Mount{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
  return true;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string quoteLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::vector<Mount>> parseMounts(std::string_view table) {
  std::vector<Mount> mounts;
  std::size_t lineNo = 0;
  while (!table.empty()) {
    ++lineNo;
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (line.size() > kMaxMountLine) return fail("mount table line " + std::to_string(lineNo) + " is too long");
    Mount mount;
    if (!splitMountLine(line, mount)) return fail("mount table line " + std::to_string(lineNo) + " is malformed");
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

Result<std::vector<Mount>> Mounts(const std::string& table) {
  auto text = readWholeFile(table);
  if (!text) return tl::unexpected(text.error());
  return parseMounts(*text);
}

DiskStatus DiskUsage(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return {};
  std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  DiskStatus status;
  status.All = fs.f_blocks * unit;
  status.Free = fs.f_bfree * unit;
  status.Used = (fs.f_blocks - fs.f_bfree) * unit;
  status.Avail = fs.f_bavail * unit;
  return status;
}

std::int64_t usedPercent(const DiskStatus& status) {
  std::uint64_t usedKiB = status.Used / 1024;
  std::uint64_t availKiB = status.Avail / 1024;
  if (usedKiB + availKiB == 0) return 0;
  double p = static_cast<double>(usedKiB) * 100.0 / static_cast<double>(usedKiB + availKiB);
  return static_cast<std::int64_t>(std::round(p));
}

std::vector<std::string> partitionList(const std::vector<Mount>& mounts) {
  std::vector<std::string> list;
  for (const Mount& mount : mounts) {
    if (startsWithAny(mount.Path, {"/dev", "/proc", "/sys", "/run"})) continue;
    if (mount.Device.starts_with("rpc")) continue;
    bool seen = false;
    for (const std::string& path : list) seen = seen || path == mount.Path;
    if (!seen) list.push_back(mount.Path);
  }
  return list;
}

std::vector<std::string> getDiskPartitions(const std::string& table) {
  auto mounts = Mounts(table);
  return mounts ? partitionList(*mounts) : std::vector<std::string>{};
}

std::string formatDiskReport(std::string_view requestId, const std::tm& now,
                             const std::vector<std::pair<std::string, std::int64_t>>& partitions) {
  std::string out = "google.visualization.Query.setResponse({version:'0.6',reqId:'";
  out.append(requestId);
  out.append("',status:'ok',table:{\n");
  out.append("\"cols\":\n[\n");
  out.append("{\"id\":\"\",\"label\":\"time\",\"pattern\":\"\",\"type\":\"datetime\"},\n");
  out.append("{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotation\"}},\n");
  out.append("{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotationText\"}},\n");
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    out.append(" {\"id\":\"\",\"label\":\"");
    out.append(quoteLabel(partitions[i].first));
    out.append("\",\"pattern\":\"\",\"type\":\"number\"}");
    if (i + 1 < partitions.size()) out.append(",\n");
  }
  out.append("], \n \"rows\":\n[\n");
  char date[128];
  std::snprintf(date, sizeof date, "%d,%d,%d,%d,%d,%d", now.tm_year + 1900, now.tm_mon, now.tm_mday, now.tm_hour,
                now.tm_min, now.tm_sec);
  out.append("{\"c\":[{\"v\":\"Date(");
  out.append(date);
  out.append(")\"},{\"v\":null},{\"v\":null},");
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    out.append("{\"v\":");
    out.append(std::to_string(partitions[i].second));
    out.append("}");
    if (i + 1 < partitions.size()) out.append(",");
  }
  out.append("]}\n]\n}});");
  return out;
}

std::string getDiskUsage(std::string_view requestId, const std::tm& now, const std::string& table) {
  std::vector<std::pair<std::string, std::int64_t>> partitions;
  for (std::string& path : getDiskPartitions(table)) {
    std::int64_t percent = usedPercent(DiskUsage(path));
    partitions.emplace_back(std::move(path), percent);
  }
  return formatDiskReport(requestId, now, partitions);
}

}  // namespace quorvel::stats
