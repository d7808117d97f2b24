// Reads of the PBX distribution's own files: the settings file (key=value lines), the
// server key file and the registration database. Each call opens its file afresh.
//
// Every read returns its failure as a value and logs nothing; the agent decides what a failure
// means (settingsFailureLine is the line it logs for one of the settings file). A failure's
// text names the file and why it could not be read.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "common/host_paths.h"
#include "common/result.h"

namespace quorvel {

// Longest settings line accepted, not counting its line end.
inline constexpr size_t kMaxSettingsLine = 65535;

enum class SettingsFailure { kCannotOpen, kReadError };

struct SettingsError {
  SettingsFailure kind;
  std::string text;  // "open /etc/quorvel.conf: No such file or directory", "read ...: line 3 ..."
};

// Value of `key` in a settings text: the last line that starts with the key (same case),
// split at every "=", second piece, blanks around it removed. Empty when no line matches.
// A line over kMaxSettingsLine bytes is a read error ("line N is longer than ...").
tl::expected<std::string, SettingsError> lookupSetting(std::istream& in, std::string_view key);
tl::expected<std::string, SettingsError> readSetting(const std::string& path, std::string_view key);

// Leading and trailing blanks, tabs, "\r", "\n", "\v" and "\f" removed.
std::string trimSpace(std::string_view text);

// The whole key file, trimmed.
Result<std::string> readServerKey(const std::string& path);

// The last row's "email" of table "register", read-only; empty on any problem.
std::string readRegisterEmail(const std::string& path);

// The agent's two values of the settings file: the database root password ("mysqlrootpwd")
// and the administrator password ("amiadminpwd").
tl::expected<std::string, SettingsError> readMysqlPassword(const HostPaths& paths);
tl::expected<std::string, SettingsError> readAdminPassword(const HostPaths& paths);

// The line the agent logs when the settings file cannot be read: " [!] No quorvel
// configuration found" when it cannot be opened, " [!] Could not read quorvel configuration
// file" on a read error. The second form adds the cause: "<line>: <error text>".
const char* settingsFailureLine(SettingsFailure failure);
std::string settingsFailureLine(const SettingsError& error);

// readRegisterEmail of the host's registration database.
std::string getRegisterEmail(const HostPaths& paths);

}  // namespace quorvel
