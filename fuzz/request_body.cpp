// A request body as it arrives from the broker: the command match and the split into fields.
// Properties: every field is non-empty and free of white space, the fields are the body's
// non-blank text in order, splitting their blank-joined form gives them back, and the matched
// row really is the first row the body passes.
#include <string>
#include <string_view>

#include "agent/requests.h"
#include "fuzz/check.h"

namespace {

using quorvel::agent::Command;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool startsWithAny(std::string_view body, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (body.starts_with(word)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = quorvel::fuzz::asText(data, size);

  const auto fields = quorvel::agent::splitFields(body);
  std::string nonBlank;
  for (char c : body) {
    if (!isSpace(c)) nonBlank += c;
  }
  std::string joined;
  std::string concatenated;
  for (const std::string& field : fields) {
    FUZZ_CHECK(!field.empty());
    for (char c : field) FUZZ_CHECK(!isSpace(c));
    if (!joined.empty()) joined += ' ';
    joined += field;
    concatenated += field;
  }
  FUZZ_CHECK(concatenated == nonBlank);
  FUZZ_CHECK(quorvel::agent::splitFields(joined) == fields);

  const Command command = quorvel::agent::matchCommand(body);
  switch (command) {
    case Command::kCmd: FUZZ_CHECK(body.starts_with("cmd")); break;
    case Command::kGetTz: FUZZ_CHECK(body == "gettz"); break;
    case Command::kGetIp: FUZZ_CHECK(body == "getip"); break;
    case Command::kGetBackupConfig: FUZZ_CHECK(body == "getbackupconfig"); break;
    case Command::kGetAlertConfig: FUZZ_CHECK(body == "getalertconfig"); break;
    case Command::kProcessState:
      // Nothing else may take it: no "begins with" word and no exact word.
      FUZZ_CHECK(!startsWithAny(body, {"cmd", "startbackup", "downloadbackup", "backuplink", "putbackupconfig",
                                       "putalertconfig", "csvgetram", "csvgetcpu", "csvgetasterisk", "csvgetload",
                                       "getdisk"}));
      FUZZ_CHECK(body != "gettz" && body != "getip" && body != "getbackupconfig" && body != "getalertconfig");
      break;
    default:
      FUZZ_CHECK(!body.starts_with("cmd"));
      break;
  }
  return 0;
}
