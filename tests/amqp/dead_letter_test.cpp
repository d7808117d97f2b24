// The dead-letter headers of a delivery, from librabbitmq's header table to the queue a
// dead-lettered request came from. The tables are built here as the library decodes them off
// the wire; a broker that dead-letters a message sets x-death and the x-first-death-* keys
// (RabbitMQ 3.13 and later also x-last-death-*).
#include "amqp/dead_letter.h"

#include <amqp.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quorvel::amqp {
namespace {

// Storage for field tables and arrays that live as long as the test case.
class Fields {
 public:
  // The result is a view into the string just stored, not a copy, so the text has to be in texts_
  // before its size and pointer are taken. The size comes from std::string, so bytes after an
  // embedded NUL still count.
  amqp_bytes_t bytes(std::string text) {
    texts_.push_back(std::move(text));
    return amqp_bytes_t{texts_.back().size(), texts_.back().data()};
  }
  amqp_field_value_t utf8(std::string text) {
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_UTF8;
    value.value.bytes = bytes(std::move(text));
    return value;
  }
  // Both text kinds keep their content in value.bytes, so only the kind tag has to change after
  // utf8 has stored the data.
  amqp_field_value_t binary(std::string data) {
    amqp_field_value_t value = utf8(std::move(data));
    value.kind = AMQP_FIELD_KIND_BYTES;
    return value;
  }
  static amqp_field_value_t number(int64_t n) {
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_I64;
    value.value.i64 = n;
    return value;
  }
  // The pointer is taken after the loop because the inner vector may reallocate while it grows.
  // Calling bytes inside the loop adds to texts_ only, so the reference to the new element of
  // tables_ stays valid. No entries give a count of 0 and a null pointer.
  amqp_table_t table(const std::vector<std::pair<std::string, amqp_field_value_t>>& entries) {
    auto& stored = tables_.emplace_back();
    for (const auto& [key, value] : entries) stored.push_back(amqp_table_entry_t{bytes(key), value});
    return amqp_table_t{static_cast<int>(stored.size()), stored.empty() ? nullptr : stored.data()};
  }
  // The value carries just the count and pointer of the nested table; its entries stay in tables_,
  // so it can be copied freely while this Fields lives.
  amqp_field_value_t tableValue(const std::vector<std::pair<std::string, amqp_field_value_t>>& entries) {
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_TABLE;
    value.value.table = table(entries);
    return value;
  }
  // Items are copied or moved as shallow values: a table or text inside one still points into the
  // other deques.
  amqp_field_value_t array(std::vector<amqp_field_value_t> items) {
    auto& stored = arrays_.emplace_back(std::move(items));
    amqp_field_value_t value{};
    value.kind = AMQP_FIELD_KIND_ARRAY;
    value.value.array = amqp_array_t{static_cast<int>(stored.size()), stored.empty() ? nullptr : stored.data()};
    return value;
  }
  // One x-death entry as the broker writes it.
  amqp_field_value_t death(const std::string& queue, const std::string& reason) {
    return tableValue({{"count", number(1)},
                       {"reason", utf8(reason)},
                       {"queue", utf8(queue)},
                       {"exchange", utf8("")},
                       {"routing-keys", array({utf8(queue)})}});
  }

 private:
  // Deques, because the amqp structures hold raw pointers to what is stored here. Adding at the
  // end of a deque never moves its existing elements, while a growing vector of strings would move
  // them and leave views of short strings dangling.
  std::deque<std::string> texts_;
  std::deque<std::vector<amqp_table_entry_t>> tables_;
  std::deque<std::vector<amqp_field_value_t>> arrays_;
};

// Each case goes through both steps, reading the headers and then choosing the origin. Two
// negative answers must stay apart: nullopt means that no dead-letter key was there, while an
// empty string means that the delivery is marked but names no usable queue.
TEST(DeadLetterHeaders, TheQueueADeliveryWasFirstDeadLetteredFrom) {
  const std::string big(10000, 'q');
  // The length is passed because a constructor given just the pointer would stop at the NUL after
  // "rpc_". It counts the 11 bytes written out and the literal's closing NUL, so the value has a
  // NUL inside and one at its end.
  const std::string binary("rpc_\0\n\x1b[2J\xff", 12);
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, amqp_field_value_t>> headers;
    std::optional<std::string> origin;  // empty: not dead-lettered
  };
  // Declared before the cases, since their headers point into its storage and it has to outlive
  // them.
  Fields f;
  const Case cases[] = {
      {"no headers at all", {}, std::nullopt},
      {"other headers only, even a look-alike key",
       {{"x-trace", f.utf8("abc")}, {"x-deaths", f.utf8("rpc_a")}, {"X-Death", f.utf8("rpc_a")}},
       std::nullopt},
      {"what the broker sets when a message expires in rpc_a",
       {{"x-first-death-exchange", f.utf8("")},
        {"x-first-death-queue", f.utf8("rpc_a")},
        {"x-first-death-reason", f.utf8("expired")},
        {"x-death", f.array({f.death("rpc_a", "expired")})}},
       "rpc_a"},
      {"x-first-death-queue wins over x-death",
       {{"x-death", f.array({f.death("rpc_b", "rejected")})}, {"x-first-death-queue", f.utf8("rpc_a")}},
       "rpc_a"},
      {"x-death alone: its oldest entry, the last one, since the broker puts the newest first",
       {{"x-death", f.array({f.death("rpc_c", "rejected"), f.death("rpc_b", "expired"), f.death("rpc_a", "expired")})}},
       "rpc_a"},
      {"x-last-death-queue when nothing else names one",
       {{"x-last-death-queue", f.utf8("rpc_z")}, {"x-last-death-reason", f.utf8("maxlen")}},
       "rpc_z"},
      {"an empty x-first-death-queue passes on to x-death",
       {{"x-first-death-queue", f.utf8("")}, {"x-death", f.array({f.death("rpc_a", "expired")})}},
       "rpc_a"},
      {"a reason alone still marks the delivery", {{"x-first-death-reason", f.utf8("expired")}}, ""},
      {"x-death of another kind still marks it", {{"x-death", Fields::number(3)}}, ""},
      {"an empty x-death array still marks it", {{"x-death", f.array({})}}, ""},
      {"an x-death entry that is no table, or has no text queue",
       {{"x-death", f.array({f.utf8("rpc_a"), f.tableValue({{"queue", Fields::number(7)}})})}},
       ""},
      {"a queue given as a number is no name", {{"x-first-death-queue", Fields::number(42)}}, ""},
      {"a byte array is taken as it is; the log escapes it",
       {{"x-first-death-queue", f.binary(binary)}},
       binary},
      {"an oversized value is cut and marked",
       {{"x-first-death-queue", f.utf8(big)}},
       std::string(kHeaderValueMax, 'q') + "..."},
      {"a value of exactly the limit is whole",
       {{"x-first-death-queue", f.utf8(std::string(kHeaderValueMax, 'q'))}},
       std::string(kHeaderValueMax, 'q')},
      {"an oversized x-death queue is cut too",
       {{"x-death", f.array({f.death(big, "expired")})}},
       std::string(kHeaderValueMax, 'q') + "..."},
      {"a repeated key: its first entry counts",
       {{"x-first-death-queue", f.utf8("rpc_a")}, {"x-first-death-queue", f.utf8("rpc_b")}},
       "rpc_a"},
  };
  for (const Case& c : cases) {
    // The entries are copied into a table of the library's own type, the form the reader takes;
    // the case without headers becomes a table of count 0.
    const amqp_table_t table = f.table(c.headers);
    EXPECT_EQ(deadLetterOrigin(readDeadLetterHeaders(table)), c.origin) << c.why;
  }
}

// Five entries go in and three come out: x-trace is not a dead-letter key, and the second
// x-first-death-reason repeats a key already kept. A number has no text, so its key stays with
// nullopt, which is enough to mark the delivery.
TEST(DeadLetterHeaders, OnlyTheDeadLetterKeysAreKeptEachOnceAndCapped) {
  Fields f;
  const amqp_table_t table = f.table({{"x-trace", f.utf8(std::string(5000, 't'))},
                                      {"x-first-death-reason", f.utf8(std::string(5000, 'r'))},
                                      {"x-first-death-reason", f.utf8("second")},
                                      {"x-death", f.array({f.death("rpc_a", "expired")})},
                                      {"x-last-death-exchange", Fields::number(1)}});
  // The limit applies to the value before the marker is added, so a cut text is kHeaderValueMax +
  // 3 characters long. For x-death the text kept is the queue name out of its entry.
  const DeadLetterHeaders want = {{"x-first-death-reason", std::string(kHeaderValueMax, 'r') + "..."},
                                  {"x-death", "rpc_a"},
                                  {"x-last-death-exchange", std::nullopt}};
  EXPECT_EQ(readDeadLetterHeaders(table), want);
}

// Called here with headers made by hand, so deadLetterOrigin has to check the keys itself and
// cannot lean on the reader having dropped the foreign ones. In the last line x-other comes first
// and is passed over for x-death.
TEST(DeadLetterOrigin, HeadersOfOtherKeysDoNotMarkADelivery) {
  EXPECT_EQ(deadLetterOrigin({}), std::nullopt);
  EXPECT_EQ(deadLetterOrigin({{"x-other", "rpc_a"}}), std::nullopt);
  EXPECT_EQ(deadLetterOrigin({{"x-other", "rpc_b"}, {"x-death", "rpc_a"}}), "rpc_a");
}

}  // namespace
}  // namespace quorvel::amqp
