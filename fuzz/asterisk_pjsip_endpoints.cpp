// "pjsip show endpoints" output through pjsipEndpointsFilter. Properties: the result is
// "<lines holding Avai> <lines holding InAuth>\n", counts that a reader can parse back.
#include <cstdio>
#include <string>

#include "common/asterisk.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = quorvel::fuzz::asText(data, size);
  const std::string filtered = quorvel::pjsipEndpointsFilter(output);

  std::size_t available = 0;
  std::size_t inAuth = 0;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.find("Avai") != std::string_view::npos) ++available;
    if (line.find("InAuth") != std::string_view::npos) ++inAuth;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  FUZZ_CHECK(filtered == std::to_string(available) + " " + std::to_string(inAuth) + "\n");
  return 0;
}
