// Command-line options shared by both programs.
//
// An option is written with one or two leading dashes ("-link", "--link"). A text option
// takes its value after "=" in the same argument or from the next argument, whatever that
// holds; a switch is set by its name alone or by "=true" / "=false". Parsing stops at the
// first argument that is not an option ("-" alone counts as one) or after "--"; what follows
// is handed back untouched. "-h" and "-help" ask for the usage text unless an option of that
// name is declared.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

enum class OptionKind { kText, kSwitch };

struct OptionSpec {
  std::string name;  // without dashes
  OptionKind kind = OptionKind::kSwitch;
  std::string description;
  // Optional check of a text option's value; its error text becomes the reason in
  // "invalid value %q for flag -%s: %v".
  std::function<Status(std::string_view)> check;
};

using OptionTable = std::vector<OptionSpec>;

struct ParsedOptions {
  std::map<std::string, std::string, std::less<>> texts;  // text options given, last one wins
  std::map<std::string, bool, std::less<>> switches;      // switches given
  std::vector<std::string> rest;                          // arguments after the options

  // The value of a text option; empty text when it was not given.
  std::string text(std::string_view name) const;
  // Whether a switch is on.
  bool isSet(std::string_view name) const;
};

struct OptionRejection {
  bool help = false;    // "-h" / "-help": usage text only
  std::string message;  // the error line without its line end; empty for help
};

// Pure parse of the arguments after the program name.
tl::expected<ParsedOptions, OptionRejection> parseOptions(const OptionTable& table,
                                                          std::span<const std::string> args);

// Writes the usage text for the program name as invoked.
using UsagePrinter = std::function<void(std::ostream& err, std::string_view program)>;

// "Usage of <program>:" and one entry per option, in name order.
void printDefaultUsage(const OptionTable& table, std::ostream& err, std::string_view program);

// What a program does with its command line: on a rejected argument the error line and the
// usage text go to `err`; on "-h" / "-help" the usage text alone. Either way the error side
// holds the exit status the program must end with (2). `usage` defaults to
// printDefaultUsage.
struct UsageExit {
  int status = 2;
};
tl::expected<ParsedOptions, UsageExit> parseCommandLine(const OptionTable& table, int argc,
                                                        const char* const* argv, std::ostream& err,
                                                        const UsagePrinter& usage = {});

// Whether the command line asks for the version: its first argument is "-version" or
// "--version". The programs check it before anything else and then print
// versionLine(<their name>) on standard output and exit with status 0.
bool asksForVersion(int argc, const char* const* argv);

// "<program> <version>\n", the version being the project's (common/version.h).
std::string versionLine(std::string_view program);

}  // namespace quorvel
