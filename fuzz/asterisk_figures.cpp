// The three trimmed pipeline texts ("core show calls", "sip show peers", "pjsip show
// endpoints"), NUL-separated, through asteriskText. Properties: the value begins with two
// decimal integers, and the calls figure after them is the calls text unchanged, or "0" when
// the SIP text has fewer than two words.
#include <charconv>
#include <string>

#include "agent/stats/readings.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = quorvel::fuzz::splitAtNul(quorvel::fuzz::asText(data, size));
  if (pieces.size() != 3) return 0;
  const std::string value = quorvel::stats::asteriskText(pieces[0], pieces[1], pieces[2]);

  std::string_view rest = value;
  for (int figure = 0; figure < 2; ++figure) {
    const std::size_t comma = rest.find(',');
    FUZZ_CHECK(comma != std::string_view::npos);
    long long number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + comma, number);
    FUZZ_CHECK(ec == std::errc() && end == rest.data() + comma);
    rest.remove_prefix(comma + 1);
  }
  std::size_t sipWords = 0;
  for (std::size_t i = 0; i < pieces[1].size();) {
    while (i < pieces[1].size() && std::string_view(" \t\n\r\v\f").find(pieces[1][i]) != std::string_view::npos) ++i;
    if (i < pieces[1].size()) ++sipWords;
    while (i < pieces[1].size() && std::string_view(" \t\n\r\v\f").find(pieces[1][i]) == std::string_view::npos) ++i;
  }
  FUZZ_CHECK(rest == (sipWords >= 2 ? pieces[0] : std::string_view("0")));
  return 0;
}
