// The alert configuration document, its JSON form, its file and its lock.
//
// The JSON reader is lenient the way the remote service relies on: keys are matched exactly or
// else without regard to letter case, and a value of the wrong type empties that one field
// instead of refusing the document. Only text that is not one well-formed JSON object is
// refused, so a cut-off "putalertconfig" never replaces the document. The writer keeps the
// field order and tells a list that was never filled (null) from an emptied one ([]).
//
// The file is only ever replaced whole through writeFileDurably (temporary file in the same
// directory, fsync, rename): a full disk or a crash in the middle of a save leaves the previous
// document on disk. The file is written three times per "getalertconfig"; at about 1 KiB each
// that is nothing next to the request's database round trip.
#include "agent/alarms/alert_config.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::alarms {
namespace {

using Json = nlohmann::ordered_json;

// Folds only the ASCII letters, by hand, so the result does not depend on the process locale: 'M'
// becomes 'M' - 'A' + 'a' = 'm'. Bytes of a multi-byte UTF-8 character must match exactly.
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
    // A loose match is only remembered and the scan goes on, because the exact key may still
    // follow. Searching {"EMAIL":"a","email":"b"} for "email" gives "b"; without the second key it
    // gives "a".
    if (loose == nullptr && equalsIgnoreCase(it.key(), key)) loose = &it.value();
  }
  return loose;
}

// Readers: a missing key, null or a value of another type leave the target as it is (empty).
void readText(const Json& object, std::string_view key, std::string& out) {
  const Json* value = field(object, key);
  if (value != nullptr && value->is_string()) out = value->get<std::string>();
}

// Reads whole numbers only: 90 is taken, while 90.5 and "90" leave the target alone.
void readInt(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = field(object, key);
  if (value == nullptr) return;
  // The unsigned test must come first, since is_number_integer is also true for unsigned values.
  // The parser stores non-negative numbers as unsigned 64-bit, so one above 9223372036854775807
  // would turn negative in the cast; it is ignored instead.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(n);
  } else if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
  }
}

// There is no conversion from other types: 1 or "true" leaves the flag as it was, which for a
// fresh item means off.
void readBool(const Json& object, std::string_view key, bool& out) {
  const Json* value = field(object, key);
  if (value != nullptr && value->is_boolean()) out = value->get<bool>();
}

// Each field is read by itself, so {"mount":"/","alarm_threshold":"90"} still gives an item for
// "/", with threshold 0.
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

// Starts from an empty item, not from the backup settings in force. A text with only "enabled"
// therefore resets the day and minute to 0 and clears the components.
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
  // Returning here leaves the list at std::nullopt, which writeList turns back into null. An empty
  // array passes this test and ends as a present but empty vector, so it is written as [] again.
  if (value == nullptr || !value->is_array()) return;
  std::vector<T> items;
  items.reserve(value->size());
  // T{} keeps the place of a bad element, so the list has as many items as the array.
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

// Handles the three states of a list: null when it was never filled, [] when it is empty, else one
// object per item from writeItem.
template <typename T, typename WriteItem>
Json writeList(const List<T>& list, WriteItem writeItem) {
  if (!list) return nullptr;
  Json out = Json::array();
  for (const T& item : *list) out.push_back(writeItem(item));
  return out;
}

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order in the file. The key names must agree with those the read functions ask for, or a
// saved value would not come back on the next load.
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
    // The indent of -1 gives compact text on one line, and false leaves non-ASCII characters as
    // UTF-8. With the default handler an ill-formed byte, say in a mount point's name, would throw
    // and make the whole document impossible to save.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Turns the parser's exceptions into an error result, so callers need no try block. Text after the
// closing brace counts as malformed too.
Result<Json> parseObject(std::string_view text) {
  try {
    Json json = Json::parse(text);
    // A list, a number or a bare null is well-formed JSON and parses without an exception, so it
    // has to be refused here.
    if (!json.is_object()) return fail("the JSON document is not an object");
    return json;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Creates the list with its first item. A merge that finds nothing to add never gets here, so a
// null list stays null and the document still compares equal to its earlier copy.
template <typename T>
void append(List<T>& list, T item) {
  if (!list) list.emplace();
  list->push_back(std::move(item));
}

}  // namespace

Result<std::string> encodeAlertConfig(const AlertConfig& config) { return dump(writeConfig(config)); }

Result<std::string> encodeBackupItem(const BackupItem& backup) { return dump(writeBackup(backup)); }

// Only parseObject can make this fail. After that each reader fills its own field of a
// default-constructed document, and whatever it cannot use keeps the default.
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

// Expects the backup object itself, not one wrapped in "Backup". A wrapped one is still accepted
// as an object, but none of its keys match, and the result is an empty item.
Result<BackupItem> decodeBackupItem(std::string_view text) {
  auto json = parseObject(text);
  if (!json) return tl::unexpected(json.error());
  return readBackup(*json);
}

// Routes and OpenHours stay null here; the merges fill them later from the PBX and with full-day
// windows. The backup starts disabled, so its day 1 and minute 60 are only starting values.
AlertConfig defaultAlertConfig(std::string email, const std::vector<std::string>& partitions) {
  AlertConfig config;
  config.Email = std::move(email);
  config.Backup = BackupItem{false, 1, 60, kDefaultComponents};
  for (const std::string& mount : partitions) append(config.Partitions, PartitionItem{mount, kDefaultPartitionThreshold});
  append(config.Processes, ProcessItem{"asterisk", true});
  config.WebLogin = false;
  return config;
}

// The list is searched anew for each mount point, so items added in this same call count too. With
// "/" in the list, the input "/", "/data", "/data" adds a single "/data" at 90. Items of file
// systems no longer mounted stay.
void mergePartitions(AlertConfig& config, const std::vector<std::string>& partitions) {
  for (const std::string& mount : partitions) {
    bool present = false;
    if (config.Partitions) {
      for (const PartitionItem& item : *config.Partitions) present = present || item.Mount == mount;
    }
    if (!present) append(config.Partitions, PartitionItem{mount, kDefaultPartitionThreshold});
  }
}

void mergeRoutes(AlertConfig& config, const std::vector<std::string>& routes) {
  for (const std::string& route : routes) {
    bool present = false;
    if (config.Routes) {
      for (const RouteItem& item : *config.Routes) present = present || item.Route == route;
    }
    // A new route is added switched off: both thresholds and the block are 0 and Enabled is false.
    // Only the 60-minute window is preset, so discovering a route raises no alarm until someone
    // configures it.
    if (!present) append(config.Routes, RouteItem{route, 0, 0, kDefaultLastMinutes, 0, false});
  }
}

// Makes sure each day from 1 to 7 has a window. A document with items for days 2 and 3 only gets
// 1, 4, 5, 6 and 7, each from minute 0 to 1439, the whole day because the end is inclusive. A day
// with several windows, or a short one, is left alone.
void mergeOpenHours(AlertConfig& config) {
  for (std::int64_t day = 1; day <= 7; ++day) {
    bool present = false;
    if (config.OpenHours) {
      for (const OpenItem& item : *config.OpenHours) present = present || item.Day == day;
    }
    if (!present) append(config.OpenHours, OpenItem{day, 0, kLastMinuteOfDay});
  }
}

std::vector<std::string> getOutboundRoutes(DbPool& db) {
  std::vector<std::string> routes;
  for (const SqlRow& row : rowsOrNone(db.query("SELECT name FROM outbound_routes"))) {
    routes.push_back(!row.empty() && row[0] ? *row[0] : std::string());
  }
  return routes;
}

// Takes no lock itself, so for the shared document the caller must hold the mutex, as the members
// of SharedAlertConfig do.
Status saveAlertConfig(const AlertConfig& config, const std::string& confFile) {
  // The whole text is built before the file is touched, so an encoding failure leaves the disk
  // unchanged.
  auto text = encodeAlertConfig(config);
  if (!text) {
    log::printf("[!] %s: %s", "Error", text.error().text.c_str());
    return tl::unexpected(text.error());
  }
  if (Status written = writeFileDurably(confFile, *text, 0644); !written) {
    log::printf("[!] %s: %s", "Error", written.error().text.c_str());
    return written;
  }
  return {};
}

AlertConfig LoadConfiguration(const std::string& confFile, const HostPaths& paths, const std::string& mountTable) {
  struct stat st {};
  // Only a file that does not exist gets the defaults. With any other stat error, such as a denied
  // directory, the file may well be there, and writing defaults could replace real settings. errno
  // has a meaning only after the call failed, hence the order of the two tests.
  if (::stat(confFile.c_str(), &st) != 0 && errno == ENOENT) {
    AlertConfig defaults = defaultAlertConfig(getRegisterEmail(paths), stats::getDiskPartitions(mountTable));
    (void)saveAlertConfig(defaults, confFile);  // a failure is logged; the read below then fails too
  }
  // The defaults just saved are read back as well, so a first start and a later one take the same
  // path through the decoder.
  auto text = readWholeFile(confFile);
  if (!text) {
    log::line(text.error().text);
    return {};
  }
  auto config = decodeAlertConfig(*text);
  return config ? std::move(*config) : AlertConfig{};
}

// Must run before any member that merges or saves, since those take the file path and the mount
// table from here.
void SharedAlertConfig::reset(AlertConfig config, std::string confFile, std::string mountTable) {
  std::lock_guard lock(mutex_);
  myconfig_ = std::move(config);
  confFile_ = std::move(confFile);
  mountTable_ = std::move(mountTable);
}

// Hands out a full copy, so a check can work through the lists for as long as it needs without
// holding up writers.
AlertConfig SharedAlertConfig::copy() const {
  std::lock_guard lock(mutex_);
  return myconfig_;
}

BackupItem SharedAlertConfig::backupCopy() const {
  std::lock_guard lock(mutex_);
  return myconfig_.Backup;
}

// The free function needs its alarms:: prefix in these members: the member saveAlertConfig, which
// takes no arguments, hides it.
void SharedAlertConfig::addPartitionsToConfig() {
  std::lock_guard lock(mutex_);
  mergePartitions(myconfig_, stats::getDiskPartitions(mountTable_));
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::addPartitionsToConfig(const std::vector<std::string>& partitions) {
  std::lock_guard lock(mutex_);
  mergePartitions(myconfig_, partitions);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

// The query is an argument, so it has finished before the other overload takes the lock. This
// function must not lock as well: std::mutex is not recursive and the inner call would deadlock.
void SharedAlertConfig::addRoutesToConfig(DbPool& db) { addRoutesToConfig(getOutboundRoutes(db)); }

void SharedAlertConfig::addRoutesToConfig(const std::vector<std::string>& routes) {
  std::lock_guard lock(mutex_);
  mergeRoutes(myconfig_, routes);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::addOpenHoursToConfig() {
  std::lock_guard lock(mutex_);
  mergeOpenHours(myconfig_);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

void SharedAlertConfig::mergeAtStartup(const std::vector<std::string>& routes) {
  std::lock_guard lock(mutex_);
  // Kept for the comparison below. The merges only append, so any difference means that something
  // was added.
  const AlertConfig loaded = myconfig_;
  // Calls the plain merge functions, not the add...ToConfig members, which would lock the mutex
  // already held here and save once each.
  mergePartitions(myconfig_, stats::getDiskPartitions(mountTable_));
  mergeRoutes(myconfig_, routes);
  mergeOpenHours(myconfig_);
  if (myconfig_ != loaded) (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

bool SharedAlertConfig::replaceAlertConfig(std::string_view text,
                                           const std::function<void(const std::string&)>& forgetDiskAlarm) {
  // Decoding comes before the lock: readers do not wait for the parser, and a refused text returns
  // with nothing changed.
  auto fresh = decodeAlertConfig(text);
  if (!fresh) return false;
  std::lock_guard lock(mutex_);
  // A "Backup" element in the incoming text is dropped in favour of the current one. Without this
  // line, a text lacking that element would wipe the schedule; replaceBackup is the way to change
  // it.
  fresh->Backup = myconfig_.Backup;
  myconfig_ = std::move(*fresh);
  if (forgetDiskAlarm) {
    for (const std::string& mount : stats::getDiskPartitions(mountTable_)) forgetDiskAlarm(mount);
  }
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
  return true;
}

bool SharedAlertConfig::replaceBackup(std::string_view text) {
  auto backup = decodeBackupItem(text);
  if (!backup) return false;
  std::lock_guard lock(mutex_);
  // The item is replaced as a whole, not merged field by field with the old one.
  myconfig_.Backup = std::move(*backup);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
  return true;
}

void SharedAlertConfig::saveAlertConfig() {
  std::lock_guard lock(mutex_);
  (void)alarms::saveAlertConfig(myconfig_, confFile_);
}

// Encodes under the lock rather than from a copy, so no writer can change a list while it is being
// walked.
Result<std::string> SharedAlertConfig::encode() const {
  std::lock_guard lock(mutex_);
  return encodeAlertConfig(myconfig_);
}

Result<std::string> SharedAlertConfig::encodeBackup() const {
  std::lock_guard lock(mutex_);
  return encodeBackupItem(myconfig_.Backup);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Only the last two characters are looked at: "QUI=" has padding 1 and "QQ==" has 2.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Checks everything before the padding, so an "=" further forward is refused: "Q===" has padding
  // 2, and its second character fails. The loop is needed although OpenSSL decodes afterwards,
  // because EVP_DecodeBlock skips white space at both ends.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  if (text.empty()) return std::string();
  // Each group of 4 characters decodes to 3 bytes, and EVP_DecodeBlock writes full groups even for
  // padded input, so the buffer must have room for the padding bytes too.
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The returned length counts the zero bytes that stand for the padding. For "QUI=" it is 3, and
  // taking off 1 leaves the two bytes "AB".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// Bad Base64 and bad JSON give the same empty reply, so the requester cannot tell them apart.
std::string putBackupConfig(SharedAlertConfig& myconfig, std::string_view encoded) {
  auto text = decodeBase64(encoded);
  if (!text) return {};
  return myconfig.replaceBackup(*text) ? "ok" : "";
}

std::string putAlertConfig(SharedAlertConfig& myconfig, std::string_view encoded,
                           const std::function<void(const std::string&)>& forgetDiskAlarm) {
  auto text = decodeBase64(encoded);
  if (!text) return {};
  return myconfig.replaceAlertConfig(*text, forgetDiskAlarm) ? "ok" : "";
}

// Unlike getAlertConfig, this merges nothing and writes no file.
std::string getBackupConfig(const SharedAlertConfig& myconfig) {
  auto text = myconfig.encodeBackup();
  if (!text) {
    log::printf("[!] %s: %s", "json problem", text.error().text.c_str());
    return {};
  }
  return std::move(*text);
}

// The merges run first so that the reply already lists the partitions and routes of this moment.
// Each step locks separately, so another request may change the document in between; the reply
// then shows the state at the time of encode.
std::string getAlertConfig(SharedAlertConfig& myconfig, DbPool& db) {
  myconfig.addPartitionsToConfig();
  myconfig.addRoutesToConfig(db);
  myconfig.addOpenHoursToConfig();
  auto text = myconfig.encode();
  if (!text) {
    log::printf("[!] %s: %s", "json problem", text.error().text.c_str());
    return {};
  }
  return std::move(*text);
}

}  // namespace quorvel::alarms
