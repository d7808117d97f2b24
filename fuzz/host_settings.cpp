// The PBX distribution's settings file ("key=value" lines) and the trimming applied to the key
// files. The input is "<key>\0<file text>"; without a NUL the key is "mysqlrootpwd".
// Properties: a value found is trimmed, holds no "=" and no line end, and is the value of a
// line that starts with the key; trimming is idempotent.
#include <sstream>
#include <string>

#include "common/host_settings.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::asText(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view key = nul == std::string_view::npos ? std::string_view("mysqlrootpwd") : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  std::istringstream in{std::string(text)};
  auto value = quorvel::lookupSetting(in, key);
  FUZZ_CHECK(value.has_value());  // a text stream has no read errors and libFuzzer's inputs are short
  if (!value->empty()) {
    FUZZ_CHECK(value->find('=') == std::string::npos);
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(kSpace.find(value->front()) == std::string_view::npos);
    FUZZ_CHECK(kSpace.find(value->back()) == std::string_view::npos);
    FUZZ_CHECK(text.find(*value) != std::string_view::npos);
    // Some line starts with the key and holds "=" before the value.
    bool found = false;
    for (std::string_view rest = text; !found;) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      found = line.starts_with(key) && line.find('=') != std::string_view::npos &&
              line.substr(line.find('=')).find(*value) != std::string_view::npos;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    FUZZ_CHECK(found);
  }

  const std::string trimmed = quorvel::trimSpace(text);
  FUZZ_CHECK(quorvel::trimSpace(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.empty() || (kSpace.find(trimmed.front()) == std::string_view::npos &&
                                 kSpace.find(trimmed.back()) == std::string_view::npos));
  return 0;
}
