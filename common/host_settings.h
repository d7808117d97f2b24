// Reads of the PBX distribution's own files: the settings file (key=value lines), the
// server key file and the registration database. Each call opens its file afresh.
//
// The parsing functions are pure and return errors as values; the get* operations are the
// agent's variants, which log and end the process where the host leaves it no way on.
#pragma once

#include <istream>
#include <optional>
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
  std::string text;
};

// Value of `key` in a settings text: the last line that starts with the key (same case),
// split at every "=", second piece, blanks around it removed. Empty when no line matches.
// A line over kMaxSettingsLine bytes is a read error.
tl::expected<std::string, SettingsError> lookupSetting(std::istream& in, std::string_view key);
tl::expected<std::string, SettingsError> readSetting(const std::string& path, std::string_view key);

// Leading and trailing blanks, tabs, "\r", "\n", "\v" and "\f" removed.
std::string trimSpace(std::string_view text);

// The whole key file, trimmed.
Result<std::string> readServerKey(const std::string& path);

// The last row's "email" of table "register", read-only; empty on any problem.
std::string readRegisterEmail(const std::string& path);

// Agent variants. Settings file missing: " [!] No quorvel configuration found", status 0;
// read error: " [!] Could not read quorvel configuration file", status 0. Key file
// unreadable: " [!] You must register your server to use this module", status 1.
std::string getMysqlPassword(const HostPaths& paths);
std::string getAdminPassword(const HostPaths& paths);
// The administrator password for a task that must not end the process: the same log lines,
// then nothing.
std::optional<std::string> tryAdminPassword(const HostPaths& paths);
std::string getServerKey(const HostPaths& paths);
std::string getRegisterEmail(const HostPaths& paths);

}  // namespace quorvel
