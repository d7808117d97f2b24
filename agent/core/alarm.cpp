/*
 * Builds an alarm's JSON text with its five keys in a fixed order, leaving quoting and escaping of
 * the values to the JSON library.
 */
#include "agent/core/alarm.h"

#include <nlohmann/json.hpp>

namespace quorvel::core {
namespace {

std::string jsonText(const std::string& text) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encodeAlarm(const Alarm& alarm) {
  return "{\"serverid\":" + jsonText(alarm.Serverid) + ",\"type\":" + jsonText(alarm.Type) +
         ",\"item\":" + jsonText(alarm.Item) + ",\"value\":" + jsonText(alarm.Value) +
         ",\"email\":" + jsonText(alarm.Email) + "}";
}

}  // namespace quorvel::core
