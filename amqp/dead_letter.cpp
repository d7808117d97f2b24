/*
 * Reduces a delivery's header table to its dead-letter entries and works out from them where the
 * message came from. readDeadLetterHeaders copies matching entries into owned strings, so its
 * result outlives the table, and deadLetterOrigin needs that result alone. A value of an
 * unexpected kind or shape becomes an empty optional, not an error.
 */
#include "amqp/dead_letter.h"

#include <amqp.h>

#include <algorithm>

namespace quorvel::amqp {
namespace {

// Borrows the bytes without copying; the view is valid only as long as the table's memory.
std::string_view view(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

// The dots come on top of the limit: 300 bytes in give 256 + 3 = 259 out.
std::string capped(std::string_view text) {
  if (text.size() <= kHeaderValueMax) return std::string(text);
  return std::string(text.substr(0, kHeaderValueMax)) + "...";
}

std::optional<std::string> textOf(const amqp_field_value_t& value) {
  // The kind tells which union member is set, so it is checked before value.bytes is read.
  if (value.kind != AMQP_FIELD_KIND_UTF8 && value.kind != AMQP_FIELD_KIND_BYTES) return std::nullopt;
  return capped(view(value.value.bytes));
}

// The "queue" of the oldest x-death entry: the broker puts each new (queue, reason) in front.
std::optional<std::string> xDeathQueue(const amqp_field_value_t& value) {
  if (value.kind != AMQP_FIELD_KIND_ARRAY) return std::nullopt;
  const amqp_array_t& entries = value.value.array;
  if (entries.num_entries <= 0 || entries.entries == nullptr) return std::nullopt;
  const amqp_field_value_t& oldest = entries.entries[entries.num_entries - 1];
  if (oldest.kind != AMQP_FIELD_KIND_TABLE) return std::nullopt;
  const amqp_table_t& fields = oldest.value.table;
  for (int i = 0; i < fields.num_entries && fields.entries != nullptr; ++i) {
    if (view(fields.entries[i].key) == "queue") return textOf(fields.entries[i].value);
  }
  return std::nullopt;
}

// Null means the key is absent; a pointer to an empty optional means it came without text. Growing
// the vector invalidates the pointer.
const std::optional<std::string>* find(const DeadLetterHeaders& headers, std::string_view key) {
  auto at = std::find_if(headers.begin(), headers.end(), [&](const DeadLetterHeader& h) { return h.key == key; });
  return at == headers.end() ? nullptr : &at->text;
}

}  // namespace

DeadLetterHeaders readDeadLetterHeaders(const amqp_table_t_& headers) {
  DeadLetterHeaders found;
  for (int i = 0; i < headers.num_entries && headers.entries != nullptr; ++i) {
    const amqp_table_entry_t& entry = headers.entries[i];
    const std::string_view key = view(entry.key);
    auto known = std::find(kDeadLetterKeys.begin(), kDeadLetterKeys.end(), key);
    // The first entry wins even when it has no text, so a later duplicate never replaces it.
    if (known == kDeadLetterKeys.end() || find(found, key) != nullptr) continue;
    found.push_back({std::string(key), key == "x-death" ? xDeathQueue(entry.value) : textOf(entry.value)});
  }
  return found;
}

std::optional<std::string> deadLetterOrigin(const DeadLetterHeaders& headers) {
  const bool marked = std::any_of(headers.begin(), headers.end(), [](const DeadLetterHeader& h) {
    return std::find(kDeadLetterKeys.begin(), kDeadLetterKeys.end(), h.key) != kDeadLetterKeys.end();
  });
  if (!marked) return std::nullopt;
  for (std::string_view key : {"x-first-death-queue", "x-death", "x-last-death-queue"}) {
    // An empty or non-text value falls through: an integer x-first-death-queue with x-death
    // "orders" gives "orders".
    if (const auto* text = find(headers, key); text != nullptr && *text && !(*text)->empty()) return **text;
  }
  return std::string();
}

}  // namespace quorvel::amqp
