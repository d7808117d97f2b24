// "sip show peers" output through sipPeersFilter. Properties: the result is
// "<lines holding OK> <first word of the last line>\n" and the count never exceeds the lines.
#include <string>

#include "common/asterisk.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = quorvel::fuzz::asText(data, size);
  const std::string filtered = quorvel::sipPeersFilter(output);

  std::size_t lines = 0;
  std::size_t ok = 0;
  std::string_view last;
  for (std::string_view rest = output; !rest.empty(); ++lines) {
    const std::size_t end = rest.find('\n');
    last = rest.substr(0, end);
    if (last.find("OK") != std::string_view::npos) ++ok;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  FUZZ_CHECK(ok <= lines);
  const std::size_t begin = last.find_first_not_of(" \t");
  const std::string_view word =
      begin == std::string_view::npos ? std::string_view() : last.substr(begin, last.find_first_of(" \t", begin) - begin);
  FUZZ_CHECK(filtered == std::to_string(ok) + " " + std::string(word) + "\n");
  return 0;
}
