// The Base64 of the two configuration requests. Properties: text is taken exactly when it is
// strict Base64 (length a multiple of 4, alphabet only, one or two final "=" at most); what it
// decodes to has the length the text implies and encodes back to the same text (but for the
// unchecked low bits of the last character); and any bytes, encoded, decode back to themselves.
#include <string>

#include "agent/alarms/alert_config.h"
#include "fuzz/check.h"
#include "server/signing.h"

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool strict(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!inAlphabet(text[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::alarms::decodeBase64;
  const std::string_view text = quorvel::fuzz::asText(data, size);

  const auto decoded = decodeBase64(text);
  FUZZ_CHECK(decoded.has_value() == strict(text));
  if (decoded) {
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - (text.empty() ? 0 : padding));
    const std::string again = quorvel::server::base64Encode(*decoded);
    FUZZ_CHECK(again.size() == text.size());
    const std::size_t lastData = text.size() - padding;  // the character with unchecked bits is lastData - 1
    FUZZ_CHECK(text.empty() || again.compare(0, lastData - 1, text, 0, lastData - 1) == 0);
    FUZZ_CHECK(again.compare(lastData, padding, text, lastData, padding) == 0);
  }

  const std::string encoded = quorvel::server::base64Encode(text);
  const auto roundTrip = decodeBase64(encoded);
  FUZZ_CHECK(roundTrip.has_value() && *roundTrip == text);
  return 0;
}
