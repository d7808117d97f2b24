// Answers of the address-echo services ("getip"): plain HTTP bodies anyone on the path can
// write. Properties: an address found is four dot-separated numbers from 0 to 255 in canonical
// form, and reading it again gives it back.
#include <string>

#include "agent/host_requests.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto address = quorvel::agent::findIPv4(quorvel::fuzz::asText(data, size));
  if (!address) return 0;
  std::string_view rest = *address;
  for (int group = 0; group < 4; ++group) {
    const std::size_t dot = rest.find('.');
    FUZZ_CHECK((group == 3) == (dot == std::string_view::npos));
    const std::string_view digits = rest.substr(0, dot);
    FUZZ_CHECK(!digits.empty() && digits.size() <= 3);
    FUZZ_CHECK(digits.size() == 1 || digits.front() != '0');
    int value = 0;
    for (char c : digits) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      value = value * 10 + (c - '0');
    }
    FUZZ_CHECK(value <= 255);
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  }
  FUZZ_CHECK(quorvel::agent::findIPv4(*address) == address);
  return 0;
}
