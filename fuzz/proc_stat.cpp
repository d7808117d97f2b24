// The first line of /proc/stat through parseCpuLine and cpuBusyText. Properties: the busy text
// is at least six characters, right-aligned with blanks only, with exactly three decimals; when
// the counters moved forward and idle did not grow more than the total, it lies in 0 to 100.
#include <charconv>
#include <string>

#include "agent/stats/readings.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::stats;
  const std::string_view line = quorvel::fuzz::asText(data, size);
  const CpuTimes since = parseCpuLine(line);
  const std::string busy = cpuBusyText(CpuTimes{}, since);

  FUZZ_CHECK(busy.size() >= 6);
  const std::size_t digits = busy.find_first_not_of(' ');
  FUZZ_CHECK(digits != std::string::npos);
  const std::size_t point = busy.find('.');
  FUZZ_CHECK(point != std::string::npos && busy.size() - point == 4);
  if (since.total > 0 && since.idle <= since.total) {
    double value = -1;
    std::from_chars(busy.data() + digits, busy.data() + busy.size(), value);
    FUZZ_CHECK(value >= 0 && value <= 100);
  }
  FUZZ_CHECK(cpuBusyText(since, since) == " 0.000");
  return 0;
}
