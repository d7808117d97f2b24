// Command lines of both programs: the link tool's options (the agent's "-debug" goes through the
// same parser). The input is the argument list, NUL-separated. Properties: an accepted parse
// holds only declared options, of their own kind, and hands back the arguments after the
// options untouched; the request chosen follows the combination rules.
#include <string>
#include <vector>

#include "common/options.h"
#include "fuzz/check.h"
#include "server/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    for (std::string_view piece : quorvel::fuzz::splitAtNul(quorvel::fuzz::asText(data, size))) args.emplace_back(piece);
  }
  auto parsed = quorvel::parseOptions(quorvel::server::serverOptions(), args);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().help == parsed.error().message.empty());
    return 0;
  }
  for (const auto& [name, value] : parsed->texts) FUZZ_CHECK(name == "link" || name == "email");
  for (const auto& [name, on] : parsed->switches) FUZZ_CHECK(name == "unlink");
  FUZZ_CHECK(parsed->rest.size() <= args.size());
  FUZZ_CHECK(std::equal(parsed->rest.begin(), parsed->rest.end(), args.end() - static_cast<std::ptrdiff_t>(parsed->rest.size())));

  const auto request = quorvel::server::chooseRequest(*parsed);
  const bool link = !parsed->text("link").empty();
  const bool email = !parsed->text("email").empty();
  const bool unlink = parsed->isSet("unlink");
  if (request == quorvel::server::Request::kUnlink) FUZZ_CHECK(unlink && !link);
  if (request == quorvel::server::Request::kLink) FUZZ_CHECK(link && email && !unlink);
  if (!request) FUZZ_CHECK((link && !email) || (unlink && link) || (!unlink && !link));
  return 0;
}
