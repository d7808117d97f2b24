#include "common/options.h"
#include "common/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvel {
namespace {

// The link tool's table plus a checked text option, so that all five error lines can occur.
OptionTable testTable() {
  return {
      {"link", OptionKind::kText, "link key", {}},
      {"email", OptionKind::kText, "e-mail address", {}},
      {"unlink", OptionKind::kSwitch, "unlink", {}},
      {"count", OptionKind::kText, "a number",
       [](std::string_view v) -> Status {
         // The empty check is needed because find_first_not_of finds nothing in an empty text,
         // which would pass as a number. "42" also finds nothing and passes; "x1" finds the x at
         // position 0 and is refused.
         if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
           return fail("not a number");
         }
         return {};
       }},
  };
}

// The maps hold only options that were given. They are compared whole, so the parser must not fill
// in defaults: "-unlink=false" leaves an entry with false, while an absent switch leaves none.
struct ParseCase {
  const char* why;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> switches;
  std::vector<std::string> rest;
};

TEST(ParseOptions, AcceptedForms) {
  // A text option takes the next argument unseen: in "-link -email x", link becomes "-email", and
  // x, being no option, starts the rest. A switch takes a value only after =, so "-unlink true"
  // leaves "true" in the rest.
  const ParseCase cases[] = {
      {"nothing given", {}, {}, {}, {}},
      {"value from the next argument", {"-link", "K"}, {{"link", "K"}}, {}, {}},
      {"two dashes and =", {"--link=K", "--email=a@b"}, {{"link", "K"}, {"email", "a@b"}}, {}, {}},
      {"one dash and =", {"-link=K"}, {{"link", "K"}}, {}, {}},
      {"only the first = splits", {"-link=a=b"}, {{"link", "a=b"}}, {}, {}},
      {"empty value after = is kept as empty", {"-link="}, {{"link", ""}}, {}, {}},
      {"the next argument is the value even when it looks like an option",
       {"-link", "-email", "x"}, {{"link", "-email"}}, {}, {"x"}},
      {"later option wins", {"-link", "a", "-link", "b"}, {{"link", "b"}}, {}, {}},
      {"switch by name", {"-unlink"}, {}, {{"unlink", true}}, {}},
      {"switch with two dashes", {"--unlink"}, {}, {{"unlink", true}}, {}},
      {"switch =true", {"-unlink=true"}, {}, {{"unlink", true}}, {}},
      {"switch =false", {"-unlink=false"}, {}, {{"unlink", false}}, {}},
      {"a switch never takes the next argument", {"-unlink", "true"}, {}, {{"unlink", true}}, {"true"}},
      {"a non-option ends parsing", {"stray", "-unlink"}, {}, {}, {"stray", "-unlink"}},
      {"a lone dash is a non-option", {"-", "-unlink"}, {}, {}, {"-", "-unlink"}},
      {"-- ends parsing and is consumed", {"-unlink", "--", "-link", "x"}, {}, {{"unlink", true}},
       {"-link", "x"}},
      {"a checked value that passes", {"-count", "42"}, {{"count", "42"}}, {}, {}},
  };
  const OptionTable table = testTable();
  for (const auto& c : cases) {
    auto got = parseOptions(table, c.args);
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().message;
    EXPECT_EQ(got->texts, c.texts) << c.why;
    EXPECT_EQ(got->switches, c.switches) << c.why;
    EXPECT_EQ(got->rest, c.rest) << c.why;
  }
}

// A request for help is also returned as an error, but with help set and an empty message, so that
// the caller can print the usage without an error line.
struct RejectCase {
  const char* why;
  std::vector<std::string> args;
  bool help;
  const char* message;
};

TEST(ParseOptions, RejectedForms) {
  // Syntax errors repeat the argument as typed, with all its dashes. The other messages name the
  // option with one dash and without its value, so "--bogus=1" is reported as "-bogus".
  const RejectCase cases[] = {
      {"unknown option", {"-bogus"}, false, "flag provided but not defined: -bogus"},
      {"unknown option with a value keeps only the name", {"--bogus=1"}, false,
       "flag provided but not defined: -bogus"},
      {"three dashes", {"---link"}, false, "bad flag syntax: ---link"},
      {"= right after the dash", {"-=x"}, false, "bad flag syntax: -=x"},
      {"= right after two dashes", {"--=x"}, false, "bad flag syntax: --=x"},
      {"text option last without value", {"-unlink", "-link"}, false, "flag needs an argument: -link"},
      {"bad switch value", {"-unlink=yes"}, false, "invalid boolean value \"yes\" for -unlink: want true or false"},
      {"bad switch value quoted with escapes", {"-unlink=a\"b\n"}, false,
       "invalid boolean value \"a\\\"b\\n\" for -unlink: want true or false"},
      {"empty switch value", {"-unlink="}, false, "invalid boolean value \"\" for -unlink: want true or false"},
      {"value refused by its check", {"-count=x1"}, false, "invalid value \"x1\" for flag -count: not a number"},
      {"-h asks for help", {"-h"}, true, ""},
      {"--help asks for help", {"--help"}, true, ""},
      {"-help=x still asks for help", {"-help=x"}, true, ""},
      {"the first bad argument wins", {"-bogus", "-h"}, false, "flag provided but not defined: -bogus"},
  };
  const OptionTable table = testTable();
  for (const auto& c : cases) {
    auto got = parseOptions(table, c.args);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error().help, c.help) << c.why;
    EXPECT_EQ(got.error().message, c.message) << c.why;
  }
}

TEST(ParseOptions, DeclaredHOptionIsNotHelp) {
  // The table is consulted before the built-in meaning of -h, so a program may use that name for
  // itself.
  const OptionTable table = {{"h", OptionKind::kSwitch, "host mode", {}}};
  auto got = parseOptions(table, std::vector<std::string>{"-h"});
  ASSERT_TRUE(got.has_value()) << "a declared -h is an ordinary switch";
  EXPECT_TRUE(got->isSet("h"));
}

TEST(ParsedOptions, Accessors) {
  // Filled by hand, so that the accessors are tested without the parser.
  ParsedOptions p;
  p.texts["link"] = "K";
  p.switches["unlink"] = false;
  EXPECT_EQ(p.text("link"), "K");
  EXPECT_EQ(p.text("email"), "") << "an option not given reads as empty text";
  EXPECT_FALSE(p.isSet("unlink")) << "=false leaves the switch off";
  // isSet gives false both for a switch turned off and for one not given; telling them apart takes
  // a look into switches.
  EXPECT_FALSE(p.isSet("debug")) << "a switch not given is off";
}

// The agent's one option and the default usage summary, with status 2 on every rejection.
TEST(ParseCommandLine, AgentDebugOption) {
  const OptionTable table = {{"debug", OptionKind::kSwitch, "Enable debug mode", {}}};
  // Compared to the byte: two blanks before the option, then four blanks and a tab before its help
  // text.
  const std::string usage = "Usage of ./quorvel-network-agent:\n  -debug\n    \tEnable debug mode\n";
  struct Case {
    const char* why;
    std::vector<const char*> argv;
    bool ok;
    bool debug;
    std::string err;
  };
  // The first element is the program name and is never parsed as an option. In the row with "x"
  // and "-y", x ends the parsing, so the undeclared -y is not refused.
  const Case cases[] = {
      {"no option", {"./quorvel-network-agent"}, true, false, ""},
      {"-debug", {"./quorvel-network-agent", "-debug"}, true, true, ""},
      {"--debug=false", {"./quorvel-network-agent", "--debug=false"}, true, false, ""},
      {"positional arguments are ignored", {"./quorvel-network-agent", "x", "-y"}, true, false, ""},
      {"-h prints the usage alone", {"./quorvel-network-agent", "-h"}, false, false, usage},
      {"unknown option: error line then usage", {"./quorvel-network-agent", "-x"}, false, false,
       "flag provided but not defined: -x\n" + usage},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto got = parseCommandLine(table, static_cast<int>(c.argv.size()), c.argv.data(), err);
    ASSERT_EQ(got.has_value(), c.ok) << c.why;
    if (got) {
      EXPECT_EQ(got->isSet("debug"), c.debug) << c.why;
    } else {
      // Help ends with status 2 just like a wrong option.
      EXPECT_EQ(got.error().status, 2) << c.why;
    }
    // Checked on success too, where nothing may be printed.
    EXPECT_EQ(err.str(), c.err) << c.why;
  }
}

TEST(ParseCommandLine, CustomUsagePrinterGetsProgramName) {
  const OptionTable table = {{"debug", OptionKind::kSwitch, "Enable debug mode", {}}};
  // The array has no null pointer at its end, so the count 2 passed below is the only bound the
  // parser has.
  const char* argv[] = {"/usr/sbin/prog", "--nope"};
  std::ostringstream err;
  auto got = parseCommandLine(table, 2, argv, err,
                              [](std::ostream& out, std::string_view program) { out << "[" << program << "]"; });
  ASSERT_FALSE(got.has_value());
  // The error line comes first and ends its own line. The printer then receives the program name
  // as given in argv, with its directory.
  EXPECT_EQ(err.str(), "flag provided but not defined: -nope\n[/usr/sbin/prog]")
      << "the custom printer replaces the default summary";
}

TEST(AsksForVersion, OnlyAsTheFirstArgument) {
  struct Case {
    const char* why;
    std::vector<const char*> argv;
    bool version;
  } cases[] = {
      {"one dash", {"prog", "-version"}, true},
      {"two dashes", {"prog", "--version"}, true},
      {"whatever follows it", {"prog", "-version", "-bogus"}, true},
      {"no arguments", {"prog"}, false},
      {"not first: the parser sees it", {"prog", "-debug", "-version"}, false},
      {"the value of an option is not a request", {"prog", "-link", "-version"}, false},
      {"a longer word", {"prog", "-versions"}, false},
      {"with a value", {"prog", "-version=true"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asksForVersion(static_cast<int>(c.argv.size()), c.argv.data()), c.version) << c.why;
  }
  EXPECT_EQ(versionLine("quorvel-server"), "quorvel-server " + std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace quorvel
