// The figures the agent samples, as pure functions from the text of the kernel's files and of
// the Asterisk pipelines to the value texts its metric stores keep:
//
//   cpuStore       " 7.125"            busy percentage, "%6.3f"
//   loadStore      "0.52,0.61,0.70"    /proc/loadavg, "%.2f,%.2f,%.2f"
//   memStore       "43.17,0.00"        RAM and swap used, percent, two decimals each
//   asteriskStore  "7,4,2"             SIP peers total, online, current calls
//
// Nothing here reads a file or runs a program; the samplers (sampler.h) do that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::stats {

// The aggregate CPU counters of the first line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // the fourth number (idle)
  std::uint64_t total = 0;  // the sum of every number on the line, modulo 2^64

  bool operator==(const CpuTimes&) const = default;
};

// The first line of /proc/stat ("cpu  4705 356 584 3699 23 23 0 0 0 0"): its first five
// characters (the label and its two blanks) are dropped and the rest is split at runs of white
// space; a number that does not read as an unsigned 64-bit decimal counts as 0.
CpuTimes parseCpuLine(std::string_view line);

// The busy percentage between two readings, printed with "%6.3f": (1 - Δidle / Δtotal) x 100
// with unsigned differences, or 0 when the total has not moved.
std::string cpuBusyText(CpuTimes previous, CpuTimes current);

// The first three fields of /proc/loadavg printed with "%.2f,%.2f,%.2f"; nothing when they are
// not three numbers.
std::optional<std::string> loadText(std::string_view loadavg);

// The lines of /proc/meminfo that the memory figures need, in kB. A missing line reads as 0.
struct MemInfo {
  std::uint64_t memTotal = 0;
  std::uint64_t memFree = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t sReclaimable = 0;
  std::uint64_t swapTotal = 0;
  std::uint64_t swapFree = 0;

  bool operator==(const MemInfo&) const = default;
};
MemInfo parseMemInfo(std::string_view meminfo);

// "<ram>,<swap>": RAM used = (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal
// x 100, swap used = (SwapTotal - SwapFree) x 100 / SwapTotal or 0 without swap, each "%.2f".
// Nothing when MemTotal is 0 (no figure can be made of such a file).
std::optional<std::string> memText(const MemInfo& info);

// "<total>,<online>,<calls>" from the trimmed texts of the three Asterisk pipelines:
//   calls  first word of each "core show calls" line holding "active" ("2")
//   sip    "<lines with OK> <first word of the last line>" of "sip show peers" ("2 4")
//   pjsip  "<lines with Avai> <lines with InAuth>" of "pjsip show endpoints" ("2 3")
// SIP and PJSIP are added up. A SIP text of one word (the pipeline could not run) counts no SIP
// peers and gives calls "0"; a word that is not a decimal integer counts as 0.
std::string asteriskText(std::string_view calls, std::string_view sip, std::string_view pjsip);

}  // namespace quorvel::stats
