// Option parsing for both programs' command lines.
//
// parseOptions is a pure function over the argument list so that every rule (dashes, "=",
// the value taken from the next argument, where parsing stops, the five error lines) is
// tested on its own; parseCommandLine only adds the printing and the exit status that both
// programs share. The first rejected argument ends the parse, like an unknown option would
// end the program anyway.
#include "common/options.h"

#include <algorithm>
#include <cstdio>

#include "common/version.h"

namespace quorvel {
namespace {

// The value in double quotes, with the quote, the backslash and control bytes escaped, so
// that an error line shows exactly what was typed.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

const OptionSpec* findOption(const OptionTable& table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

tl::unexpected<OptionRejection> reject(std::string message) {
  return tl::unexpected(OptionRejection{false, std::move(message)});
}

}  // namespace

std::string ParsedOptions::text(std::string_view name) const {
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

bool ParsedOptions::isSet(std::string_view name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

tl::expected<ParsedOptions, OptionRejection> parseOptions(const OptionTable& table,
                                                          std::span<const std::string> args) {
  ParsedOptions parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionSpec* spec = findOption(table, name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") return tl::unexpected(OptionRejection{true, {}});
      return reject("flag provided but not defined: -" + std::string(name));
    }

    if (spec->kind == OptionKind::kSwitch) {
      bool on = true;
      if (hasValue) {
        if (value == "true") {
          on = true;
        } else if (value == "false") {
          on = false;
        } else {
          return reject("invalid boolean value " + quoted(value) + " for -" + std::string(name) +
                        ": want true or false");
        }
      }
      parsed.switches[std::string(name)] = on;
      continue;
    }

    if (!hasValue) {
      if (i == args.size()) return reject("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (spec->check) {
      if (auto ok = spec->check(value); !ok) {
        return reject("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " +
                      ok.error().text);
      }
    }
    parsed.texts[std::string(name)] = std::string(value);
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

void printDefaultUsage(const OptionTable& table, std::ostream& err, std::string_view program) {
  std::vector<const OptionSpec*> sorted;
  for (const auto& spec : table) sorted.push_back(&spec);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  err << "Usage of " << program << ":\n";
  for (const auto* spec : sorted) {
    err << "  -" << spec->name << (spec->kind == OptionKind::kText ? " text" : "") << "\n    \t"
        << spec->description << "\n";
  }
}

tl::expected<ParsedOptions, UsageExit> parseCommandLine(const OptionTable& table, int argc,
                                                        const char* const* argv, std::ostream& err,
                                                        const UsagePrinter& usage) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = parseOptions(table, args);
  if (parsed) return std::move(*parsed);
  if (!parsed.error().help) err << parsed.error().message << "\n";
  if (usage) {
    usage(err, program);
  } else {
    printDefaultUsage(table, err, program);
  }
  err.flush();
  return tl::unexpected(UsageExit{});
}

bool asksForVersion(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string_view first = argv[1];
  return first == "-version" || first == "--version";
}

std::string versionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += kVersion;
  line += '\n';
  return line;
}

}  // namespace quorvel
