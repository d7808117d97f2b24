// /proc/meminfo through parseMemInfo and memText. Properties: without MemTotal there is no
// reading; otherwise two fixed-point figures with exactly two decimals joined by one comma,
// and "0.00" for the swap when no swap is configured.
#include <string>

#include "agent/stats/readings.h"
#include "fuzz/check.h"

namespace {

bool twoDecimals(std::string_view figure) {
  const std::size_t point = figure.find('.');
  return point != std::string_view::npos && point > 0 && figure.size() - point == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::stats;
  const MemInfo info = parseMemInfo(quorvel::fuzz::asText(data, size));
  const auto text = memText(info);
  FUZZ_CHECK(text.has_value() == (info.memTotal != 0));
  if (!text) return 0;
  const std::size_t comma = text->find(',');
  FUZZ_CHECK(comma != std::string::npos && text->find(',', comma + 1) == std::string::npos);
  const std::string_view ram = std::string_view(*text).substr(0, comma);
  const std::string_view swap = std::string_view(*text).substr(comma + 1);
  FUZZ_CHECK(twoDecimals(ram) && twoDecimals(swap) && ram.find(' ') == std::string_view::npos);
  if (info.swapTotal == 0) FUZZ_CHECK(swap == "0.00");
  return 0;
}
