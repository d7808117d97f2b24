// The filters read the output the way grep and awk read their input: a line ends at "\n",
// a final line without one still counts, and a final "\n" does not open an empty line. awk's
// default field splitting skips leading blanks and tabs, and in its END action "$1" is the
// first field of the last line read (empty when there was no line at all).
#include "common/asterisk.h"

#include <utility>
#include <vector>

#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel {
namespace {

template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      visit(text);
      return;
    }
    visit(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

bool contains(std::string_view line, std::string_view needle) { return line.find(needle) != std::string_view::npos; }

std::string_view firstField(std::string_view line) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t begin = line.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  line.remove_prefix(begin);
  return line.substr(0, line.find_first_of(kBlanks));
}

struct CliReply {
  std::string text;     // filtered and trimmed
  bool succeeded = false;  // started, not stopped at a limit, exit status 0
  std::string failure;  // why not, for the log
};

CliReply runCli(ProcessRunner& runner, std::string_view command, const AsteriskFilter& filter,
                const std::string& program) {
  auto result = runner.run(program, {"-rx", std::string(command)}, kAsteriskCliLimits);
  std::string output = result ? std::move(result->output) : std::string();
  if (result && result->stoppedBy != ProcessStop::kNone) {
    log::line("[!] " + program + " -rx " + std::string(command) + ": " + result->errorText());
    const std::size_t lastEnd = output.rfind('\n');
    output.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
  }
  CliReply reply{trimSpace(filter ? filter(output) : output), result && result->succeeded(), {}};
  if (!reply.succeeded) reply.failure = result ? result->errorText() : result.error().text;
  return reply;
}

}  // namespace

std::string runAsteriskCmd(ProcessRunner& runner, std::string_view command, const AsteriskFilter& filter,
                           const std::string& program) {
  return runCli(runner, command, filter, program).text;
}

Result<std::string> runAsteriskCmdChecked(ProcessRunner& runner, std::string_view command,
                                          const AsteriskFilter& filter, const std::string& program) {
  CliReply reply = runCli(runner, command, filter, program);
  if (!reply.succeeded) return fail(std::move(reply.failure));
  return std::move(reply.text);
}

std::string activeCallsFilter(std::string_view output) {
  std::string out;
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, "active")) return;
    out += firstField(line);
    out += '\n';
  });
  return out;
}

std::string sipPeersFilter(std::string_view output) {
  int ok = 0;
  std::string_view last;
  forEachLine(output, [&](std::string_view line) {
    if (contains(line, "OK")) ++ok;
    last = line;
  });
  return std::to_string(ok) + " " + std::string(firstField(last)) + "\n";
}

std::string pjsipEndpointsFilter(std::string_view output) {
  int available = 0;
  int inAuth = 0;
  forEachLine(output, [&](std::string_view line) {
    if (contains(line, "Avai")) ++available;
    if (contains(line, "InAuth")) ++inAuth;
  });
  return std::to_string(available) + " " + std::to_string(inAuth) + "\n";
}

std::string linesContaining(std::string_view output, std::string_view needle) {
  std::string out;
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, needle)) return;
    out += line;
    out += '\n';
  });
  return out;
}

AsteriskFilter globalVariableFilter(std::string name) {
  return [needle = std::move(name) + "="](std::string_view output) { return linesContaining(output, needle); };
}

std::optional<std::string> globalVariableValue(std::string_view filtered) {
  const std::size_t first = filtered.find('=');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view value = filtered.substr(first + 1);
  if (value.find('=') != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

}  // namespace quorvel
