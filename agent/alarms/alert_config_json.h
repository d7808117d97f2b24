// The alert configuration document's JSON form.
//
// As written: compact, keys in field order; a list that was never filled is null, an emptied
// one []. As read: a key matches a field exactly or, failing that, without regard to ASCII
// letter case; unknown keys are ignored; a missing key or null leaves the field empty; a value
// of the wrong type leaves that one field empty and the rest is still taken (a list element of
// the wrong type becomes an empty item). The document itself must be one well-formed JSON
// object.
#pragma once

#include <string>
#include <string_view>

#include "agent/alarms/alert_config.h"
#include "common/result.h"

namespace quorvel::alarms {

// JSON form. Encoding fails only for what cannot be written (invalid UTF-8 in a text is
// replaced by U+FFFD instead); decoding fails for text that is not one well-formed JSON object.
Result<std::string> encodeAlertConfig(const AlertConfig& config);
Result<std::string> encodeBackupItem(const BackupItem& backup);
Result<AlertConfig> decodeAlertConfig(std::string_view text);
Result<BackupItem> decodeBackupItem(std::string_view text);

}  // namespace quorvel::alarms
