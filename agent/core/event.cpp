#include "agent/core/event.h"

#include <nlohmann/json.hpp>

namespace quorvel::core {

std::string encodeAlarm(const Alarm& alarm) {
  nlohmann::ordered_json json;
  json["serverid"] = alarm.Serverid;
  json["type"] = alarm.Type;
  json["item"] = alarm.Item;
  json["value"] = alarm.Value;
  json["email"] = alarm.Email;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::core
