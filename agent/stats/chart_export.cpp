// A store holds about 61 readings of a few dozen bytes, so the text is 2-3 KiB; it is built in
// one string by appending inside the store's read transaction, which therefore lasts as long
// as the formatting (a few microseconds per line, localtime_r being the dearest part). The
// producers write once per 5 s and wait at most that long.
#include "agent/stats/chart_export.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/clock.h"

namespace quorvel::stats {
namespace {

std::int64_t keySeconds(std::string_view key) {
  std::int64_t seconds = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, seconds);
  return (ec == std::errc() && ptr == end) ? seconds : 0;
}

}  // namespace

std::string chartDate(const std::tm& local) {
  char buffer[80];  // six ints with their separators: at most 71 characters
  const int n = std::snprintf(buffer, sizeof buffer, "%d/%d/%d %d:%d:%d", local.tm_year + 1900, local.tm_mon,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string getCSV(const MetricStore& store, const std::vector<std::string_view>& labels) {
  std::string header = "Date,";
  std::string body;
  bool first = true;
  store.visit([&](std::string_view key, std::string_view value) {
    std::size_t column = 0;
    body += chartDate(localTime(Clock::WallTime(std::chrono::seconds(keySeconds(key)))));
    body += ',';
    for (;;) {
      const std::size_t comma = value.find(',');
      if (first) {
        if (column < labels.size()) header += labels[column];
        header += ',';
      }
      body += value.substr(0, comma);
      body += ',';
      ++column;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (first) header.back() = '\n';
    body.back() = '\n';
    first = false;
  });
  return header + body;
}

}  // namespace quorvel::stats
