// The alert configuration as the remote service sends it ("putalertconfig", after Base64) and
// as the agent reads its own file back, and the backup element ("putbackupconfig").
// Properties: a document that is read can be written, and what is written reads back equal
// and writes again to the same text.
#include <string>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/alert_config_json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::alarms;
  const std::string_view text = quorvel::fuzz::asText(data, size);

  if (auto config = decodeAlertConfig(text)) {
    auto written = encodeAlertConfig(*config);
    FUZZ_CHECK(written.has_value());
    auto again = decodeAlertConfig(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    auto rewritten = encodeAlertConfig(*again);
    FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  }

  if (auto backup = decodeBackupItem(text)) {
    auto written = encodeBackupItem(*backup);
    FUZZ_CHECK(written.has_value());
    auto again = decodeBackupItem(*written);
    FUZZ_CHECK(again.has_value() && *again == *backup);
  }
  return 0;
}
