// The JSON reader is lenient the way the remote service relies on: keys are matched exactly or
// else without regard to letter case, and a value of the wrong type empties that one field
// instead of refusing the document. Only text that is not one well-formed JSON object is
// refused, so a cut-off "putalertconfig" never replaces the document. The writer keeps the
// field order and tells a list that was never filled (null) from an emptied one ([]).
#include "agent/alarms/alert_config_json.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/json_field.h"

namespace quorvel::alarms {
namespace {

using Json = nlohmann::ordered_json;
using core::jsonField;

template <typename T, typename Record>
concept Is = std::same_as<std::remove_const_t<T>, Record>;

// Each record's fields with their JSON keys, in the document's order: the one place the keys
// are written, for reading and writing alike. `visit(key, field)` is called once per field.
template <Is<PartitionItem> T, typename Visit>
void fields(T& item, Visit&& visit) {
  visit("mount", item.Mount);
  visit("alarm_threshold", item.Alarm_threshold);
}

template <Is<ProcessItem> T, typename Visit>
void fields(T& item, Visit&& visit) {
  visit("process", item.Process);
  visit("enabled", item.Enabled);
}

template <Is<RouteItem> T, typename Visit>
void fields(T& item, Visit&& visit) {
  visit("route", item.Route);
  visit("open_threshold", item.Open_threshold);
  visit("closed_threshold", item.Closed_threshold);
  visit("last_minutes", item.Last_minutes);
  visit("block", item.Block);
  visit("enabled", item.Enabled);
}

template <Is<OpenItem> T, typename Visit>
void fields(T& item, Visit&& visit) {
  visit("day", item.Day);
  visit("start", item.StartMinute);
  visit("end", item.EndMinute);
}

template <Is<BackupItem> T, typename Visit>
void fields(T& item, Visit&& visit) {
  visit("enabled", item.Enabled);
  visit("dayofweek", item.DayOfWeek);
  visit("minuteofday", item.MinuteOfDay);
  visit("components", item.Components);
}

template <Is<AlertConfig> T, typename Visit>
void fields(T& config, Visit&& visit) {
  visit("email", config.Email);
  visit("Partitions", config.Partitions);
  visit("Processes", config.Processes);
  visit("Routes", config.Routes);
  visit("OpenHours", config.OpenHours);
  visit("Backup", config.Backup);
  visit("weblogin", config.WebLogin);
}

template <typename Record>
Record readRecord(const Json& object);

// Reads one field from `object`: a missing key, null or a value of another type leave it as it
// is (empty).
struct FieldReader {
  const Json& object;

  void operator()(std::string_view key, std::string& out) const {
    const Json* value = jsonField(object, key);
    if (value != nullptr && value->is_string()) out = value->get<std::string>();
  }
  void operator()(std::string_view key, std::int64_t& out) const {
    const Json* value = jsonField(object, key);
    if (value == nullptr) return;
    if (value->is_number_unsigned()) {
      auto n = value->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(n);
    } else if (value->is_number_integer()) {
      out = value->get<std::int64_t>();
    }
  }
  void operator()(std::string_view key, bool& out) const {
    const Json* value = jsonField(object, key);
    if (value != nullptr && value->is_boolean()) out = value->get<bool>();
  }
  // An array gives a list (an element that is not an object becomes an empty item); anything
  // else leaves the list never filled.
  template <typename Item>
  void operator()(std::string_view key, List<Item>& out) const {
    const Json* value = jsonField(object, key);
    if (value == nullptr || !value->is_array()) return;
    std::vector<Item> items;
    items.reserve(value->size());
    for (const Json& element : *value) items.push_back(element.is_object() ? readRecord<Item>(element) : Item{});
    out = std::move(items);
  }
  void operator()(std::string_view key, BackupItem& out) const {
    const Json* value = jsonField(object, key);
    if (value != nullptr && value->is_object()) out = readRecord<BackupItem>(*value);
  }
};

template <typename Record>
Record readRecord(const Json& object) {
  Record record;
  fields(record, FieldReader{object});
  return record;
}

template <typename Record>
Json writeRecord(const Record& record);

// Writes one field into `out`; a list never filled is null.
struct FieldWriter {
  Json& out;

  template <typename Value>
  void operator()(std::string_view key, const Value& value) const {
    out[std::string(key)] = value;
  }
  template <typename Item>
  void operator()(std::string_view key, const List<Item>& list) const {
    if (!list) {
      out[std::string(key)] = nullptr;
      return;
    }
    Json items = Json::array();
    for (const Item& item : *list) items.push_back(writeRecord(item));
    out[std::string(key)] = std::move(items);
  }
  void operator()(std::string_view key, const BackupItem& backup) const { out[std::string(key)] = writeRecord(backup); }
};

template <typename Record>
Json writeRecord(const Record& record) {
  Json out = Json::object();
  fields(record, FieldWriter{out});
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

Result<std::string> encodeAlertConfig(const AlertConfig& config) { return dump(writeRecord(config)); }

Result<std::string> encodeBackupItem(const BackupItem& backup) { return dump(writeRecord(backup)); }

Result<AlertConfig> decodeAlertConfig(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return tl::unexpected(json.error());
  return readRecord<AlertConfig>(*json);
}

Result<BackupItem> decodeBackupItem(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return tl::unexpected(json.error());
  return readRecord<BackupItem>(*json);
}

}  // namespace quorvel::alarms
