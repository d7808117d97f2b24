// SQLite is opened at run time (common/shared_library.h) for the one read of the registration
// database and closed again after it: the agent reads it once, when it creates the alert
// configuration with its defaults, and linking it would keep about 0.8 MB mapped for the
// agent's whole life.
#include "common/host_settings.h"

#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "common/files.h"
#include "common/shared_library.h"

namespace quorvel {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Second piece of the line split at every "=": the text between the first "=" and the next
// one (or the end). A line without "=" gives an empty value.
std::string_view secondPiece(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = line.substr(eq + 1);
  return rest.substr(0, rest.find('='));
}

// The SQLite functions readRegisterEmail calls, looked up in the library it opens.
struct SqliteApi {
  decltype(&sqlite3_open_v2) open = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_prepare_v2) prepare = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_column_text) columnText = nullptr;
  decltype(&sqlite3_column_bytes) columnBytes = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;

  static Result<SqliteApi> lookUp(const SharedLibrary& library) {
    SqliteApi api;
    Status ok = library.bind("sqlite3_open_v2", api.open);
    if (ok) ok = library.bind("sqlite3_close", api.close);
    if (ok) ok = library.bind("sqlite3_prepare_v2", api.prepare);
    if (ok) ok = library.bind("sqlite3_step", api.step);
    if (ok) ok = library.bind("sqlite3_column_text", api.columnText);
    if (ok) ok = library.bind("sqlite3_column_bytes", api.columnBytes);
    if (ok) ok = library.bind("sqlite3_finalize", api.finalize);
    if (!ok) return tl::unexpected(ok.error());
    return api;
  }
};

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

tl::expected<std::string, SettingsError> lookupSetting(std::istream& in, std::string_view key) {
  std::string value;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.size() > kMaxSettingsLine) {
      return tl::unexpected(SettingsError{SettingsFailure::kReadError, "line " + std::to_string(number) +
                                                                           " is longer than " +
                                                                           std::to_string(kMaxSettingsLine) + " bytes"});
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= key.size() && std::string_view(line).substr(0, key.size()) == key) {
      value = trimSpace(secondPiece(line));
    }
  }
  if (in.bad()) return tl::unexpected(SettingsError{SettingsFailure::kReadError, "read error"});
  return value;
}

tl::expected<std::string, SettingsError> readSetting(const std::string& path, std::string_view key) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;  // open(2)'s, kept by the stream
    return tl::unexpected(SettingsError{SettingsFailure::kCannotOpen,
                                        error != 0 ? errnoText("open " + path, error) : "cannot open " + path});
  }
  errno = 0;
  auto value = lookupSetting(in, key);
  if (!value) {
    const int error = errno;  // read(2)'s when the stream went bad
    value.error().text = in.bad() && error != 0 ? errnoText("read " + path, error)
                                                : "read " + path + ": " + value.error().text;
  }
  return value;
}

Result<std::string> readServerKey(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return tl::unexpected(text.error());
  return trimSpace(*text);
}

std::string readRegisterEmail(const std::string& path) {
  // Declared first, so destroyed last: the statement is finalized and the database closed
  // before the library is unmapped.
  auto library = SharedLibrary::open("libsqlite3.so.0");
  if (!library) return {};
  auto api = SqliteApi::lookUp(*library);
  if (!api) return {};

  sqlite3* raw = nullptr;
  int rc = api->open(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(api->close)> db(raw, api->close);
  if (rc != SQLITE_OK) return {};
  sqlite3_stmt* rawStmt = nullptr;
  if (api->prepare(db.get(), "SELECT email FROM register ORDER BY rowid", -1, &rawStmt, nullptr) != SQLITE_OK) {
    return {};
  }
  std::unique_ptr<sqlite3_stmt, decltype(api->finalize)> stmt(rawStmt, api->finalize);
  std::string email;
  while (api->step(stmt.get()) == SQLITE_ROW) {
    const unsigned char* text = api->columnText(stmt.get(), 0);
    int size = api->columnBytes(stmt.get(), 0);
    email = text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
  }
  return email;
}

tl::expected<std::string, SettingsError> readMysqlPassword(const HostPaths& paths) {
  return readSetting(paths.settingsFile, "mysqlrootpwd");
}

tl::expected<std::string, SettingsError> readAdminPassword(const HostPaths& paths) {
  return readSetting(paths.settingsFile, "amiadminpwd");
}

const char* settingsFailureLine(SettingsFailure failure) {
  return failure == SettingsFailure::kCannotOpen ? " [!] No quorvel configuration found"
                                                 : " [!] Could not read quorvel configuration file";
}

std::string settingsFailureLine(const SettingsError& error) {
  return std::string(settingsFailureLine(error.kind)) + ": " + error.text;
}

std::string getRegisterEmail(const HostPaths& paths) { return readRegisterEmail(paths.registerDb); }

}  // namespace quorvel
