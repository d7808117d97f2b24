// The dead-letter headers of a delivery: the input is a field table as the broker encodes it in
// a message's properties (a 32-bit length, then its entries), decoded by librabbitmq as a
// delivery's headers are. Properties: only the dead-letter keys are kept, each once, no value
// is longer than the cap and its marker, and a delivery counts as dead-lettered exactly when
// one of those keys is there, its origin then being one of the values kept (or "").
#include <amqp.h>

#include <algorithm>
#include <string>

#include "amqp/dead_letter.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::amqp;
  amqp_pool_t pool;
  init_amqp_pool(&pool, 4096);
  amqp_table_t table{};
  size_t offset = 0;
  amqp_bytes_t encoded{size, const_cast<std::uint8_t*>(data)};
  if (amqp_decode_table(encoded, &pool, &table, &offset) == AMQP_STATUS_OK) {
    const DeadLetterHeaders headers = readDeadLetterHeaders(table);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const DeadLetterHeader& header = headers[i];
      FUZZ_CHECK(std::find(kDeadLetterKeys.begin(), kDeadLetterKeys.end(), header.key) != kDeadLetterKeys.end());
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(headers[j].key != header.key);
      FUZZ_CHECK(!header.text || header.text->size() <= kHeaderValueMax + 3);
    }
    const auto origin = deadLetterOrigin(headers);
    FUZZ_CHECK(origin.has_value() == !headers.empty());
    if (origin && !origin->empty()) {
      FUZZ_CHECK(std::any_of(headers.begin(), headers.end(), [&](const DeadLetterHeader& h) { return h.text == *origin; }));
    }
  }
  empty_amqp_pool(&pool);
  return 0;
}
