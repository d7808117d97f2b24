/*
 * Turns control requests and answers into single lines of JSON and back, and checks what they
 * carry. A request goes out through encodeRequest; on the receiving side RequestReader gathers
 * bytes up to the line end and parseRequest turns the line into a checked ControlRequest. The
 * result or error then travels back through encodeAnswer and decodeAnswer. The two directions
 * share the command table and the key names, so a change to one side has to be made to the other.
 */
#include "agent/control/protocol.h"

#include <array>
#include <utility>

namespace quorvel::control {
namespace {

// These words are what goes over the socket. There is no version here, since the tool answers that
// without asking.
constexpr std::array<std::pair<Command, std::string_view>, 6> kCommands{{
    {Command::kStatus, "status"},
    {Command::kBlocks, "blocks"},
    {Command::kUnblock, "unblock"},
    {Command::kCheck, "check"},
    {Command::kTestRoute, "test-route"},
    {Command::kOutbox, "outbox"},
}};

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Bytes that are not UTF-8 are replaced, where the default would throw. JSON escapes a line end
// inside a text, so the "\n" the encoders add is the only one in the message.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string_view commandName(Command command) {
  for (const auto& [c, name] : kCommands) {
    if (c == command) return name;
  }
  return "?";
}

Status checkNumber(std::string_view number) {
  if (number.empty()) return fail("the number is empty");
  if (number.size() > kMaxNumberLength) {
    return fail("the number is longer than " + std::to_string(kMaxNumberLength) + " characters");
  }
  // Unsigned, so bytes from 0x80 up are not mistaken for control characters where char is signed.
  for (unsigned char c : number) {
    if (c < 0x20 || c == 0x7f) return fail("the number holds a control character");
  }
  return {};
}

Status checkTrunk(std::string_view trunk) {
  if (trunk.empty()) return fail("the trunk id is empty");
  if (trunk.size() > kMaxTrunkLength) {
    return fail("the trunk id is longer than " + std::to_string(kMaxTrunkLength) + " characters");
  }
  for (char c : trunk) {
    // Spelled out as ranges so that the result does not depend on the locale, as isalnum would.
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                         c == '_';
    if (!allowed) return fail("a trunk id holds only letters, digits, \"-\" and \"_\"");
  }
  return {};
}

Result<ControlRequest> parseRequest(std::string_view line) {
  // The false turns exceptions off: bad input comes back as a discarded value, tested next.
  const Json doc = Json::parse(line, nullptr, false);
  if (doc.is_discarded()) return fail("the request is no JSON");
  if (!doc.is_object()) return fail("the request is no JSON object");
  const Json* command = member(doc, "command");
  if (command == nullptr || !command->is_string()) return fail("the request names no command");

  ControlRequest request;
  const std::string name = command->get<std::string>();
  // Needed because request.command holds a command from the start and cannot itself tell that no
  // name matched.
  bool known = false;
  for (const auto& [c, text] : kCommands) {
    if (text == name) {
      request.command = c;
      known = true;
    }
  }
  if (!known) return fail("unknown command \"" + name + "\"");

  if (request.command == Command::kTestRoute) {
    const Json* number = member(doc, "number");
    if (number == nullptr || !number->is_string()) return fail("test-route needs a number");
    request.number = number->get<std::string>();
    if (Status ok = checkNumber(request.number); !ok) return tl::unexpected(ok.error());
  }
  if (request.command == Command::kUnblock) {
    const Json* trunk = member(doc, "trunk");
    const Json* all = member(doc, "all");
    if (trunk != nullptr && !trunk->is_string()) return fail("the trunk id is no text");
    if (all != nullptr && !all->is_boolean()) return fail("\"all\" is not true or false");
    request.all = all != nullptr && all->get<bool>();
    if (trunk != nullptr) request.trunk = trunk->get<std::string>();
    // Equal means both or neither: all with a trunk is true == true, no all and no trunk is false
    // == false, and both are refused. An "all" of false counts as missing.
    if (request.all == (trunk != nullptr)) return fail("unblock needs either a trunk id or all");
    if (!request.all) {
      if (Status ok = checkTrunk(request.trunk); !ok) return tl::unexpected(ok.error());
    }
  }
  return request;
}

std::string encodeRequest(const ControlRequest& request) {
  Json doc;
  doc["command"] = std::string(commandName(request.command));
  if (request.command == Command::kTestRoute) doc["number"] = request.number;
  if (request.command == Command::kUnblock) {
    if (request.all) {
      doc["all"] = true;
    } else {
      doc["trunk"] = request.trunk;
    }
  }
  return dump(doc) + "\n";
}

std::string encodeAnswer(const Result<Json>& answer) {
  Json doc;
  doc["ok"] = answer.has_value();
  if (answer) {
    doc["result"] = *answer;
  } else {
    doc["error"] = answer.error().text;
  }
  return dump(doc) + "\n";
}

Result<Json> decodeAnswer(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the agent's answer is no JSON object");
  const Json* ok = member(doc, "ok");
  if (ok == nullptr || !ok->is_boolean()) return fail("the agent's answer says neither ok nor not");
  if (ok->get<bool>()) {
    const Json* result = member(doc, "result");
    // Tests for the key, not its value, so a result of null is still a result.
    if (result == nullptr) return fail("the agent's answer holds no result");
    return *result;
  }
  const Json* error = member(doc, "error");
  return fail(error != nullptr && error->is_string() ? error->get<std::string>() : "the agent gave no reason");
}

RequestReader::State RequestReader::add(std::string_view bytes) {
  // Once the line is complete or too long the state is final, and further bytes are ignored.
  if (state_ != State::kMore) return state_;
  const auto end = bytes.find('\n');
  // Without a line end this is the whole chunk; of "ab\ncd" it is "ab", and the rest is dropped.
  const std::string_view part = bytes.substr(0, end);
  // Checked before appending, so line_ never grows past cap_. A "\r" before the line end counts,
  // the "\n" does not.
  if (line_.size() + part.size() > cap_) {
    line_.clear();
    return state_ = State::kTooLong;
  }
  line_.append(part);
  if (end == std::string_view::npos) return state_;
  // Looks at the gathered line and not at the chunk, so it also works when "\r" and "\n" arrive
  // separately.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return state_ = State::kComplete;
}

RequestReader::State RequestReader::end() {
  if (state_ != State::kMore) return state_;
  // A last line without "\n" is accepted. kEmpty means that no byte came at all; a lone "\n" gives
  // kComplete with an empty line, which parseRequest refuses.
  return state_ = line_.empty() ? State::kEmpty : State::kComplete;
}

}  // namespace quorvel::control
