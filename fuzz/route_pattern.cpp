// A dial pattern "<prefix>\0<pass>" through patternToRegex. Properties: "^", the prefix as it
// is, then each pass character as its class (X, Z, N), ".*" for "." or itself, then "$".
#include <string>

#include "agent/alarms/route_counts.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = quorvel::fuzz::splitAtNul(quorvel::fuzz::asText(data, size));
  const std::string_view prefix = pieces.size() > 1 ? pieces[0] : std::string_view();
  const std::string_view pass = pieces.size() > 1 ? pieces[1] : pieces[0];
  const std::string regex = quorvel::alarms::patternToRegex(prefix, pass);

  std::string expected = "^" + std::string(prefix);
  for (char c : pass) {
    expected += c == 'X' ? "[0-9]" : c == 'Z' ? "[1-9]" : c == 'N' ? "[2-9]" : c == '.' ? ".*" : std::string(1, c);
  }
  FUZZ_CHECK(regex == expected + "$");
  return 0;
}
