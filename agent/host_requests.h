// What the command table's host rows run: "gettz" the local UTC offset, "getip" the public
// address as address-echo services see it (over a plain HTTP GET), "cmd" the administrator's
// scripts. None keeps state between calls. (The host name is getHostname in
// common/hostname.h; the process-state row asks core::isServiceUp, agent/core/process_state.h,
// which the alarm cycle shares.)
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace quorvel::agent {

inline constexpr const char* kScriptDir = "/usr/libexec/quorvel/";
// An administrator's script may take a while (a service restart, a package query) but holds
// every request behind it meanwhile; its reply must fit in one broker message with room to
// spare.
inline constexpr ProcessLimits kScriptLimits{std::chrono::minutes(2), std::size_t{4} << 20};
// Limit of one whole exchange with an address-echo service.
inline constexpr std::chrono::milliseconds kEchoServiceLimit{10000};
// An address needs a few bytes; the largest echo page seen is under 1 KiB.
inline constexpr std::size_t kEchoBodyCap = 4096;
// Default cap of a body read by getResponse.
inline constexpr std::size_t kResponseBodyCap = std::size_t{1} << 20;

// The 13 built-in address-echo services: a host name, optionally with a path; each is asked
// as "http://" + entry.
const std::vector<std::string>& builtinEchoServices();

// Offset of the local time zone at `now` in whole seconds east of UTC, daylight saving time
// included. Re-reads the zone (TZ, /etc/localtime) on every call.
int getTimezoneOffset(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// GET `url` (http or https; redirects followed up to 10 times, to http or https only), with
// basic authentication only when both user and password are non-empty, the proxy taken from
// the usual environment variables, 30 s for the connection attempt and `limit` for the whole
// exchange (zero: none). No compressed encoding is asked for or decoded, so the body read is
// the body sent, and one longer than `maxBody` bytes is an error. The body whatever the status
// code; the error side for anything that kept the body from being read.
Result<std::string> getResponse(const std::string& url, const std::string& user, const std::string& password,
                                std::chrono::milliseconds limit = std::chrono::milliseconds{0},
                                std::size_t maxBody = kResponseBodyCap);

// The first (leftmost) text of four dot-separated groups of one to three digits in `body`.
// When every group is 0 to 255 it is returned in canonical form ("010.001.002.003" gives
// "10.1.2.3"); otherwise, or without such text, std::nullopt. Later candidates are not looked at.
std::optional<std::string> findIPv4(std::string_view body);

// Asks the services of `urls` (the built-in list when empty) in a new random order and
// returns the first address found, or "0.0.0.0". A service that cannot be reached is logged
// as "<url> - <error>" and the next one is asked.
std::string getExternalIP(const std::vector<std::string>& urls = {},
                          std::chrono::milliseconds limit = kEchoServiceLimit);

// Runs `scriptDir` + `name` with `args` (each one argument) within kScriptLimits and returns
// its standard output, also when it fails. The name must be a plain file name (not empty, no
// "/", not "." or ".."); any other name runs nothing and gives an empty text. A script that
// cannot be started or ends other than with status 0 is logged as "[!] : <error>"; one killed
// at its time limit gives what it printed until then, one whose output passes the cap gives
// an empty text.
std::string runExternalScript(ProcessRunner& runner, const std::string& name, const std::vector<std::string>& args,
                              const std::string& scriptDir = kScriptDir);

}  // namespace quorvel::agent
