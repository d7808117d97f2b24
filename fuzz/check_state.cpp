// The check state file as the agent reads it back at start-up, damaged or not.
// Properties: a state that is read writes and reads back equal, and writes again to the same
// text; settled at any moment, every suppression left ends after that moment and no later than
// one lifetime from it.
#include <cstdint>
#include <string>

#include "agent/alarms/check_state.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::alarms;
  auto state = decodeCheckState(quorvel::fuzz::asText(data, size));
  if (!state) return 0;
  const std::string written = encodeCheckState(*state);
  auto again = decodeCheckState(written);
  FUZZ_CHECK(again.has_value() && *again == *state);
  FUZZ_CHECK(encodeCheckState(*again) == written);

  for (const std::int64_t now : {std::int64_t{0}, std::int64_t{1'776'254'400}, INT64_MAX - 1, INT64_MIN + 1}) {
    const CheckState settled = settleCheckState(*state, now);
    for (const auto* list : {&settled.disk, &settled.traffic}) {
      for (const Suppression& s : *list) {
        FUZZ_CHECK(s.until > now);
        FUZZ_CHECK(static_cast<std::uint64_t>(s.until) - static_cast<std::uint64_t>(now) <=
                   static_cast<std::uint64_t>(s.lifetime));
      }
    }
  }
  return 0;
}
