/*
 * Turns text from kernel files and command output into short value texts. Load and Asterisk
 * figures take one call, while CPU and memory go through a struct that a parser fills and a
 * formatter reads. No state is kept, so the caller must hold on to the earlier CPU reading. A bad
 * load average or a zero memory total yields no value; other words that fail to parse as numbers
 * count as 0.
 */
#include "agent/stats/readings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace quorvel::stats {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into the buffer behind `text`, which must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing white space leaves start at the end of the text; without this test it would add an
    // empty word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The whole word as a number of type T, or nothing.
template <typename T>
std::optional<T> readNumber(std::string_view word) {
  // from_chars accepts no leading plus, so "+5" is read as "5"; a lone "+" stays and fails below.
  if (word.size() > 1 && word.front() == '+') word.remove_prefix(1);
  T value{};
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The number must fill the word: "12kB" stops at the k, short of end, and is refused.
  if (ec != std::errc() || ptr != end || word.empty()) return std::nullopt;
  return value;
}

std::int64_t integerOrZero(std::string_view word) { return readNumber<std::int64_t>(word).value_or(0); }

// a + b, held at the type's limit instead of overflowing: a CLI that prints a figure near the
// limit is broken, but must not make the sum undefined.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// `value` in fixed-point notation with `decimals` decimals, right-aligned in `width`
// characters: what printf's "%<width>.<decimals>f" prints.
std::string fixed(double value, int decimals, std::size_t width = 0) {
  char buffer[400];  // the largest double has 309 digits before the point
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string out = ec == std::errc() ? std::string(buffer, end) : std::string();
  if (out.size() < width) out.insert(0, width - out.size(), ' ');
  return out;
}

}  // namespace

CpuTimes parseCpuLine(std::string_view line) {
  // remove_prefix beyond the end is undefined, hence the min; a line of five characters or fewer
  // gives zero counters.
  line.remove_prefix(std::min<std::size_t>(line.size(), 5));
  CpuTimes times;
  std::size_t column = 0;
  for (std::string_view word : words(line)) {
    const std::uint64_t value = readNumber<std::uint64_t>(word).value_or(0);
    if (column == 3) times.idle = value;
    times.total += value;
    // Unreadable words advance the column too, so idle stays the fourth.
    ++column;
  }
  return times;
}

std::string cpuBusyText(CpuTimes previous, CpuTimes current) {
  // Subtracting before converting keeps the difference right across a wrap at 2^64. With idle up
  // 465 and total up 500, busy is (1 - 0.93) x 100, printed as " 7.000".
  const double idle = static_cast<double>(current.idle - previous.idle);
  const double total = static_cast<double>(current.total - previous.total);
  const double busy = total > 0 ? (1.0 - idle / total) * 100.0 : 0.0;
  return fixed(busy, 3, 6);
}

std::optional<std::string> loadText(std::string_view loadavg) {
  const std::vector<std::string_view> fields = words(loadavg);
  if (fields.size() < 3) return std::nullopt;
  double load[3];
  for (int i = 0; i < 3; ++i) {
    auto value = readNumber<double>(fields[static_cast<std::size_t>(i)]);
    if (!value) return std::nullopt;
    load[i] = *value;
  }
  return fixed(load[0], 2) + "," + fixed(load[1], 2) + "," + fixed(load[2], 2);
}

MemInfo parseMemInfo(std::string_view meminfo) {
  struct Field {
    std::string_view name;
    std::uint64_t MemInfo::*member;
  };
  // Names are compared whole, colon included, so "SwapCached:" does not land in cached.
  static constexpr Field kFields[] = {
      {"MemTotal:", &MemInfo::memTotal},         {"MemFree:", &MemInfo::memFree},
      {"Buffers:", &MemInfo::buffers},           {"Cached:", &MemInfo::cached},
      {"SReclaimable:", &MemInfo::sReclaimable}, {"SwapTotal:", &MemInfo::swapTotal},
      {"SwapFree:", &MemInfo::swapFree},
  };
  MemInfo info;
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    const std::vector<std::string_view> parts = words(line);  // "MemTotal:", "16310276", "kB"
    if (parts.size() < 2) continue;
    for (const Field& field : kFields) {
      if (parts[0] == field.name) info.*field.member = readNumber<std::uint64_t>(parts[1]).value_or(0);
    }
  }
  return info;
}

std::optional<std::string> memText(const MemInfo& info) {
  if (info.memTotal == 0) return std::nullopt;
  const double total = static_cast<double>(info.memTotal);
  // In double, parts that exceed the total give a negative figure instead of wrapping. Total 1000
  // less 300, 50, 200 and 50 leaves 400, printed as "40.00".
  const double used = total - static_cast<double>(info.memFree) - static_cast<double>(info.buffers) -
                      static_cast<double>(info.cached) - static_cast<double>(info.sReclaimable);
  double swap = 0;
  if (info.swapTotal != 0) {
    swap = (static_cast<double>(info.swapTotal) - static_cast<double>(info.swapFree)) * 100.0 /
           static_cast<double>(info.swapTotal);
  }
  return fixed(used / total * 100.0, 2) + "," + fixed(swap, 2);
}

std::string asteriskText(std::string_view calls, std::string_view sip, std::string_view pjsip) {
  const std::vector<std::string_view> sipWords = words(sip);
  std::int64_t online = sipWords.empty() ? 0 : integerOrZero(sipWords[0]);
  std::int64_t total = 0;
  std::string callsText = "0";
  if (sipWords.size() >= 2) {
    total = integerOrZero(sipWords[1]);
    callsText = std::string(calls);
  }
  const std::vector<std::string_view> pjsipWords = words(pjsip);
  if (pjsipWords.size() >= 2) {
    online = saturatingAdd(online, integerOrZero(pjsipWords[0]));
    total = saturatingAdd(total, integerOrZero(pjsipWords[1]));
  }
  // Total goes first although both inputs put online first: sip "2 4", pjsip "2 3" and calls "2"
  // give 4 + 3 and 2 + 2, so "7,4,2".
  return std::to_string(total) + "," + std::to_string(online) + "," + callsText;
}

}  // namespace quorvel::stats
