// The JSON reader is lenient the way the remote service relies on: keys are matched exactly or
// else without regard to letter case, and a value of the wrong type empties that one field
// instead of refusing the document. Only text that is not one well-formed JSON object is
// refused, so a cut-off "putalertconfig" never replaces the document. The writer keeps the
// field order and tells a list that was never filled (null) from an emptied one ([]).
#include "agent/alarms/alert_config_json.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::alarms {
namespace {

using Json = nlohmann::ordered_json;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The value of the field named `key`: the exact key, or else the first key in document order
// that differs only in letter case.
const Json* field(const Json& object, std::string_view key) {
  const Json* loose = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (loose == nullptr && equalsIgnoreCase(it.key(), key)) loose = &it.value();
  }
  return loose;
}

// Readers: a missing key, null or a value of another type leave the target as it is (empty).
void readText(const Json& object, std::string_view key, std::string& out) {
  const Json* value = field(object, key);
  if (value != nullptr && value->is_string()) out = value->get<std::string>();
}

void readInt(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = field(object, key);
  if (value == nullptr) return;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(n);
  } else if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
  }
}

void readBool(const Json& object, std::string_view key, bool& out) {
  const Json* value = field(object, key);
  if (value != nullptr && value->is_boolean()) out = value->get<bool>();
}

PartitionItem readPartition(const Json& object) {
  PartitionItem item;
  readText(object, "mount", item.Mount);
  readInt(object, "alarm_threshold", item.Alarm_threshold);
  return item;
}

ProcessItem readProcess(const Json& object) {
  ProcessItem item;
  readText(object, "process", item.Process);
  readBool(object, "enabled", item.Enabled);
  return item;
}

RouteItem readRoute(const Json& object) {
  RouteItem item;
  readText(object, "route", item.Route);
  readInt(object, "open_threshold", item.Open_threshold);
  readInt(object, "closed_threshold", item.Closed_threshold);
  readInt(object, "last_minutes", item.Last_minutes);
  readInt(object, "block", item.Block);
  readBool(object, "enabled", item.Enabled);
  return item;
}

OpenItem readOpen(const Json& object) {
  OpenItem item;
  readInt(object, "day", item.Day);
  readInt(object, "start", item.StartMinute);
  readInt(object, "end", item.EndMinute);
  return item;
}

BackupItem readBackup(const Json& object) {
  BackupItem item;
  readBool(object, "enabled", item.Enabled);
  readInt(object, "dayofweek", item.DayOfWeek);
  readInt(object, "minuteofday", item.MinuteOfDay);
  readText(object, "components", item.Components);
  return item;
}

// A list value: an array gives a list (an element that is not an object becomes an empty
// item); anything else leaves the list never filled.
template <typename T, typename ReadItem>
void readList(const Json& object, std::string_view key, List<T>& out, ReadItem readItem) {
  const Json* value = field(object, key);
  if (value == nullptr || !value->is_array()) return;
  std::vector<T> items;
  items.reserve(value->size());
  for (const Json& element : *value) items.push_back(element.is_object() ? readItem(element) : T{});
  out = std::move(items);
}

Json writeBackup(const BackupItem& item) {
  Json out = Json::object();
  out["enabled"] = item.Enabled;
  out["dayofweek"] = item.DayOfWeek;
  out["minuteofday"] = item.MinuteOfDay;
  out["components"] = item.Components;
  return out;
}

template <typename T, typename WriteItem>
Json writeList(const List<T>& list, WriteItem writeItem) {
  if (!list) return nullptr;
  Json out = Json::array();
  for (const T& item : *list) out.push_back(writeItem(item));
  return out;
}

Json writeConfig(const AlertConfig& config) {
  Json out = Json::object();
  out["email"] = config.Email;
  out["Partitions"] = writeList(config.Partitions, [](const PartitionItem& item) {
    Json o = Json::object();
    o["mount"] = item.Mount;
    o["alarm_threshold"] = item.Alarm_threshold;
    return o;
  });
  out["Processes"] = writeList(config.Processes, [](const ProcessItem& item) {
    Json o = Json::object();
    o["process"] = item.Process;
    o["enabled"] = item.Enabled;
    return o;
  });
  out["Routes"] = writeList(config.Routes, [](const RouteItem& item) {
    Json o = Json::object();
    o["route"] = item.Route;
    o["open_threshold"] = item.Open_threshold;
    o["closed_threshold"] = item.Closed_threshold;
    o["last_minutes"] = item.Last_minutes;
    o["block"] = item.Block;
    o["enabled"] = item.Enabled;
    return o;
  });
  out["OpenHours"] = writeList(config.OpenHours, [](const OpenItem& item) {
    Json o = Json::object();
    o["day"] = item.Day;
    o["start"] = item.StartMinute;
    o["end"] = item.EndMinute;
    return o;
  });
  out["Backup"] = writeBackup(config.Backup);
  out["weblogin"] = config.WebLogin;
  return out;
}

Result<std::string> dump(const Json& json) {
  try {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parseObject(std::string_view text) {
  try {
    Json json = Json::parse(text);
    if (!json.is_object()) return fail("the JSON document is not an object");
    return json;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::string> encodeAlertConfig(const AlertConfig& config) { return dump(writeConfig(config)); }

Result<std::string> encodeBackupItem(const BackupItem& backup) { return dump(writeBackup(backup)); }

Result<AlertConfig> decodeAlertConfig(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return tl::unexpected(json.error());
  AlertConfig config;
  readText(*json, "email", config.Email);
  readList(*json, "Partitions", config.Partitions, readPartition);
  readList(*json, "Processes", config.Processes, readProcess);
  readList(*json, "Routes", config.Routes, readRoute);
  readList(*json, "OpenHours", config.OpenHours, readOpen);
  if (const Json* backup = field(*json, "Backup"); backup != nullptr && backup->is_object()) {
    config.Backup = readBackup(*backup);
  }
  readBool(*json, "weblogin", config.WebLogin);
  return config;
}

Result<BackupItem> decodeBackupItem(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return tl::unexpected(json.error());
  return readBackup(*json);
}

}  // namespace quorvel::alarms
