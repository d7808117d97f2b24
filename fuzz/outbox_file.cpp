// The outbox file as a start-up finds it after a crash, a full disk or a damaged sector.
// Properties: the events read have increasing ids and come before the end of the last whole
// record; a file is either whole, cut short or damaged, never two of them; what was read is
// read again the same from the file of those events alone; and the whole records before the
// end, read alone, give the same events with nothing cut or damaged.
#include <string>

#include "agent/core/outbox.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quorvel::fuzz::asText(data, size);
  const quorvel::core::OutboxScan scan = quorvel::core::scanOutbox(bytes);
  FUZZ_CHECK(!(scan.cutShort && !scan.damage.empty()));
  FUZZ_CHECK(scan.wholeBytes <= bytes.size());
  std::uint64_t last = 0;
  for (const auto& entry : scan.entries) {
    FUZZ_CHECK(entry.id > last);
    FUZZ_CHECK(entry.id <= scan.lastId);
    last = entry.id;
  }
  const quorvel::core::OutboxScan again = quorvel::core::scanOutbox(quorvel::core::encodeOutbox(scan.entries));
  FUZZ_CHECK(again.entries == scan.entries && again.damage.empty() && !again.cutShort);
  if (scan.damage.empty()) {
    const quorvel::core::OutboxScan whole = quorvel::core::scanOutbox(bytes.substr(0, scan.wholeBytes));
    FUZZ_CHECK(whole.entries == scan.entries && whole.damage.empty() && !whole.cutShort);
    FUZZ_CHECK(scan.cutShort || scan.wholeBytes == bytes.size() || bytes.empty());
  }
  return 0;
}
