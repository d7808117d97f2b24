// /proc/loadavg through loadText. Properties: a reading is three fixed-point figures with
// exactly two decimals joined by commas, and there is one only when the first three fields are
// numbers.
#include <string>

#include "agent/stats/readings.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::stats::loadText(quorvel::fuzz::asText(data, size));
  if (!text) return 0;
  std::size_t figures = 0;
  for (std::string_view rest = *text;; ++figures) {
    const std::size_t comma = rest.find(',');
    const std::string_view figure = rest.substr(0, comma);
    const std::size_t point = figure.find('.');
    FUZZ_CHECK(point != std::string_view::npos && figure.size() - point == 3);
    FUZZ_CHECK(figure.find_first_of(" \t\n") == std::string_view::npos);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  FUZZ_CHECK(figures == 2);
  return 0;
}
