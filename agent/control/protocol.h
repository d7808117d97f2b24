// The control protocol between quorvelctl and the running agent, on the unix socket
// /run/quorvel/control.sock (root only).
//
// One exchange per connection: the tool writes one request, a JSON object on one line,
//
//   {"command":"status"}
//   {"command":"test-route","number":"0044123456"}
//   {"command":"unblock","trunk":"7"}      {"command":"unblock","all":true}
//
// and the agent answers with one JSON document on one line and closes the connection:
//
//   {"ok":true,"result":<the command's value>}      {"ok":false,"error":"<text>"}
//
// Each command's result (control_handler.h) holds the document that `quorvelctl <command> --json`
// prints (see quorvelctl(8)), with what the tool shows besides (problems, refused patterns), so
// the tool formats one value for scripts and for people whoever made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvel::control {

using Json = nlohmann::ordered_json;

inline constexpr const char* kControlDir = "/run/quorvel";         // root, 0700
inline constexpr const char* kControlSocketName = "control.sock";  // root, 0600
inline constexpr const char* kControlSocket = "/run/quorvel/control.sock";

// A request is a few dozen bytes; anything longer than this is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// The longest answer the tool reads: a ledger of thousands of blocks fits many times over.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{4} << 20;
// How long the agent waits for a request to arrive, and for its answer to be taken.
inline constexpr std::chrono::seconds kRequestTimeLimit{5};
// How long the tool waits for the agent's answer: more than the agent's database limits (a
// connection and a query of 10 s each) so that a slow database shows as its own error.
inline constexpr std::chrono::seconds kAnswerTimeLimit{30};

// Longest dialled number tested (the call records' dst column holds 80 characters) and longest
// trunk id named.
inline constexpr std::size_t kMaxNumberLength = 80;
inline constexpr std::size_t kMaxTrunkLength = 64;

enum class Command { kStatus, kBlocks, kUnblock, kCheck, kTestRoute, kOutbox };

// "status", "blocks", "unblock", "check", "test-route", "outbox": the protocol's and the tool's
// name of each command.
std::string_view commandName(Command command);

struct ControlRequest {
  Command command = Command::kStatus;
  std::string number;  // test-route: the dialled number
  std::string trunk;   // unblock: the trunk id, or empty with `all`
  bool all = false;    // unblock: every trunk of the ledger

  bool operator==(const ControlRequest&) const = default;
};

// Pure: one request line (without its line end) and back. Parsing refuses what is not an
// object, an unknown command and a command without its argument: test-route without a number
// or with one that is empty, longer than kMaxNumberLength or holds a control character;
// unblock with neither or both of a trunk and "all", or a trunk id that is longer than
// kMaxTrunkLength or holds anything but letters, digits, "-" and "_". Other keys are ignored.
Result<ControlRequest> parseRequest(std::string_view line);
std::string encodeRequest(const ControlRequest& request);  // ends in "\n"

// The checks of parseRequest on a test-route number and an unblock trunk id, shared with the
// tool's command line: the error text says what is wrong.
Status checkNumber(std::string_view number);
Status checkTrunk(std::string_view trunk);

// Pure: the answer line (ends in "\n") and back. Decoding gives the result, or the agent's
// error text as the error side; an answer that is not of that form is an error too.
std::string encodeAnswer(const Result<Json>& answer);
Result<Json> decodeAnswer(std::string_view text);

// Collects the bytes of one request as they arrive. The request is complete at its line end,
// or at the end of the input when some bytes came; more than `cap` bytes before the line end
// make it too long, and nothing more is kept.
class RequestReader {
 public:
  enum class State { kMore, kComplete, kTooLong, kEmpty };

  explicit RequestReader(std::size_t cap = kMaxRequestBytes) : cap_(cap) {}

  // Takes the next bytes read; returns what is known now.
  State add(std::string_view bytes);
  // The end of the input: kComplete with the bytes so far, kEmpty when none came.
  State end();
  State state() const { return state_; }
  // The request line, without its line end (and without a "\r" before it), once complete.
  const std::string& line() const { return line_; }

 private:
  std::size_t cap_;
  std::string line_;
  State state_ = State::kMore;
};

}  // namespace quorvel::control
