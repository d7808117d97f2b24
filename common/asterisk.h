// The Asterisk command-line client and the filters the callers apply to its output.
//
// runAsteriskCmd starts the client directly as `asterisk -rx <command>`: the command text is
// one argument, so nothing in it (a value read back from Asterisk, a trunk id from the
// database) is ever interpreted by a shell. A client that hangs on a wedged PBX is killed
// after 10 s. The filters are pure functions over the client's
// raw output that give what the callers' grep and awk steps print:
//
//   activeCallsFilter     grep active | awk '{print $1}'
//   sipPeersFilter        awk 'BEGIN{count=0} /OK/ {count++} END{print count" "$1}'
//   pjsipEndpointsFilter  awk 'BEGIN{count=0;total=0} /Avai/ {count++} /InAuth/ {total++}
//                              END{print count" "total}'
//   linesContaining       grep -F <text>
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/result.h"

namespace quorvel {

inline constexpr const char* kAsteriskCli = "/usr/sbin/asterisk";
// One CLI command: 10 s, and far more output than the longest listing of a large PBX
// ("sip show peers" of 10 000 peers is about 1.5 MB).
inline constexpr ProcessLimits kAsteriskCliLimits{std::chrono::seconds(10), std::size_t{8} << 20};

// Maps the client's raw standard output to the text the caller keeps.
using AsteriskFilter = std::function<std::string(std::string_view)>;

// Runs one CLI command and returns its standard output, passed through `filter` when one is
// given, with leading and trailing white space removed. The exit status is not looked at: a
// PBX that is down yields whatever the filter makes of the client's complaint, and a client
// that cannot be started yields what the filter makes of no output at all. A client killed at
// a limit is logged, and only the whole lines it wrote before reach the filter: a line cut in
// the middle could pass for a shorter value ("OUTMAXCHANS_2=1" read as "OUTMAXCHANS_2=").
std::string runAsteriskCmd(ProcessRunner& runner, std::string_view command, const AsteriskFilter& filter = {},
                           const std::string& program = kAsteriskCli);

// The same for a caller that must tell a reply from a failure: the error side when the client
// could not be started, was stopped at a limit or exited with a status other than 0 (a PBX
// that is down), with the failure's text.
Result<std::string> runAsteriskCmdChecked(ProcessRunner& runner, std::string_view command,
                                          const AsteriskFilter& filter = {}, const std::string& program = kAsteriskCli);

// The first word of every line that contains "active", one per line ("core show calls").
std::string activeCallsFilter(std::string_view output);
// The number of lines that contain "OK", a blank, and the first word of the last line
// ("sip show peers": "<online> <peers>").
std::string sipPeersFilter(std::string_view output);
// The number of lines that contain "Avai", a blank, and the number that contain "InAuth"
// ("pjsip show endpoints": "<available contacts> <endpoints with inbound authentication>").
std::string pjsipEndpointsFilter(std::string_view output);
// Every line that contains `needle` (plain text, no pattern), each followed by a line end.
std::string linesContaining(std::string_view output, std::string_view needle);

// Filter for "dialplan show globals": the lines holding "<name>=".
AsteriskFilter globalVariableFilter(std::string name);
// The value of a variable from the trimmed text of globalVariableFilter: the text split at
// every "=" must give exactly two pieces, and the second is the value (possibly empty).
// std::nullopt when there is no such line, several of them, or a value holding "=".
std::optional<std::string> globalVariableValue(std::string_view filtered);

}  // namespace quorvel
