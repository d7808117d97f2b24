/*
 * Tests the broker account tool from its parts up: reading a password from input, generating one,
 * finding an account in the JSON list and deciding whether it may be changed. Table cases then run
 * the whole command line against a scripted runner that stands in for rabbitmqctl and records each
 * call. A successful change lists the accounts first, then runs change_password, with add_user as
 * the fallback, then the two permission commands, and only then prints the settings lines. The
 * password may appear in those lines and on a command's standard input, but not in arguments or on
 * standard error.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/account_command_line.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel::server {
namespace {

// What list_users prints by default: the account the cases name, untagged, among others.
const char* const kListing =
    R"([{"user":"quorvel","tags":["administrator"]},{"user":"host-0123456789","tags":[]},)"
    R"({"user":"pbx7","tags":[]},{"user":"host-eca319df50","tags":[]}])";

// Answers each rabbitmqctl command (the first argument after the leading ones) with an exit status
// (0 when not listed) and an output from tables, and records every run with the standard input it
// was given.
class CtlRunner : public ProcessRunner {
 public:
  // The input is kept as an owned copy, because the string_view given to runWithInput need not
  // outlive the call.
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string input;
  };
  // Number of arguments in front of the command name, 2 for "-n rabbit@b list_users". A test that
  // passes such arguments must set it, or the tables are searched for "-n".
  std::size_t leading = 0;
  // Keyed by command, so every run of the same command in a test ends with the same status.
  std::map<std::string, int> statuses;
  // The preset list makes the tool find its account; a test sets "[]" here to make the account
  // absent.
  std::map<std::string, std::string> outputs{{"list_users", kListing}};
  std::vector<Call> calls;

  // Goes through runWithInput with empty input, so both ways of starting a process are recorded
  // alike.
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits& limits) override {
    return runWithInput(program, args, {}, limits);
  }
  Result<ProcessOutcome> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view input, const ProcessLimits&) override {
    // Recorded before the tables are consulted, so commands that are made to fail show up in calls
    // too.
    calls.push_back({program, args, std::string(input)});
    ProcessOutcome outcome;
    // With too few arguments the name is empty rather than read past the end of args.
    const std::string command = args.size() > leading ? args[leading] : "";
    if (auto it = statuses.find(command); it != statuses.end()) outcome.exitStatus = it->second;
    // The output is handed back even with a failing status: list_users with status 69 still prints
    // a readable list, so the tool has to look at the status before it trusts the text.
    if (auto it = outputs.find(command); it != outputs.end()) outcome.output = it->second;
    return outcome;
  }

  // A run too short to hold a command appears as "?", which makes the comparison with the expected
  // names fail instead of reading out of range.
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.args.size() > leading ? call.args[leading] : "?");
    return names;
  }
};

// One LF or CRLF is taken off the end, and what remains must be 1 to 1024 bytes without blanks at
// its ends, tabs or further line ends. Blanks inside are kept, as in "se cr@:/#et".
TEST(PasswordFromInput, OneLineWithoutBlanksAtItsEnds) {
  struct Case {
    const char* why;
    std::string input;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"the line end is not part of it", "se cr@:/#et\n", "se cr@:/#et"},
      {"a CRLF line end neither", "secret\r\n", "secret"},
      {"no line end at all", "secret", "secret"},
      {"empty", "\n", nullptr},
      {"nothing", "", nullptr},
      {"a second line cannot go into a settings value", "secret\nmore\n", nullptr},
      {"a carriage return inside", "sec\rret", nullptr},
      {"a tab", "sec\tret", nullptr},
      {"rabbitmqctl trims a leading blank", " secret", nullptr},
      {"and a trailing one", "secret \n", nullptr},
      {"1024 bytes fit", std::string(1024, 'x') + "\n", "x"},
      {"1025 do not", std::string(1025, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    auto got = passwordFromInput(c.input);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.why;
    } else if (std::string(c.want) == "x") {
      // The want "x" marks the 1024-byte case, where the size alone is compared. A case whose real
      // password is "x" would need another marker.
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(got->size(), 1024u) << c.why;
    } else {
      ASSERT_TRUE(got) << c.why << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.why;
    }
  }
}

// Two calls must differ, which catches a constant result. Letters and digits alone also mean that
// a generated password meets the rules passwordFromInput sets for a typed one.
TEST(GeneratePassword, ThirtyTwoLettersAndDigitsEachTime) {
  auto a = generatePassword();
  auto b = generatePassword();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    ASSERT_EQ(p.size(), 32u) << p;
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
  }
}

// The result has two layers: the outer one fails when the text is no proper list, the inner
// optional is empty when a proper list lacks the name. The tool relies on the difference, since an
// absent account may be created while an unreadable list must stop the run.
TEST(FindAccount, TheEntryOfTheNameInTheJsonList) {
  struct Case {
    const char* why;
    std::string json;
    const char* user;
    // False when the outer result is an error; found then has no meaning and stays false.
    bool valid;
    bool found;
    std::vector<std::string> tags;
  };
  // The whole list has to be well formed, not just the entry looked for. A list cut off after the
  // complete entry of host-1 is refused when host-1 is wanted, and so is one where only "other"
  // lacks its tags.
  const Case cases[] = {
      {"as rabbitmqctl prints it, a line per entry",
       "[\n{\"user\":\"quorvel\",\"tags\":[\"administrator\",\"management\"]}\n,{\"user\":\"host-1\",\"tags\":[]}\n]\n",
       "quorvel", true, true, {"administrator", "management"}},
      {"an untagged account", R"([{"user":"quorvel","tags":["administrator"]},{"user":"host-1","tags":[]}])",
       "host-1", true, true, {}},
      {"not there", R"([{"user":"host-1","tags":[]}])", "host-2", true, false, {}},
      {"a broker without accounts", "[]", "host-1", true, false, {}},
      {"names are compared exactly, as the broker does", R"([{"user":"Host-1","tags":["management"]}])", "host-1",
       true, false, {}},
      {"a name that holds another entry's text does not stand for it",
       R"([{"user":"x\",\"tags\":[]},{\"user\":\"admin\",\"tags\":[]},{\"user\":\"y","tags":[]},)"
       R"({"user":"admin","tags":["administrator"]}])",
       "admin", true, true, {"administrator"}},
      {"a tag with a blank", R"([{"user":"ops","tags":["we ird"]}])", "ops", true, true, {"we ird"}},
      {"a name beyond ASCII elsewhere in the list", R"([{"user":"\u00fcn\u00ef","tags":[]},{"user":"a","tags":[]}])", "a",
       true, true, {}},
      {"the table output", "user\ttags\nhost-1\t[]\n", "host-1", false, false, {}},
      {"nothing at all", "", "host-1", false, false, {}},
      {"cut short at the output cap", R"([{"user":"host-1","tags":[]},{"user":"ad)", "host-1", false, false, {}},
      {"an object in place of the list", R"({"user":"host-1","tags":[]})", "host-1", false, false, {}},
      {"an entry without its tags, whoever it names", R"([{"user":"other"}])", "host-1", false, false, {}},
      {"tags that are not a list", R"([{"user":"host-1","tags":"administrator"}])", "host-1", false, false, {}},
      {"a tag that is not a text", R"([{"user":"host-1","tags":[1]}])", "host-1", false, false, {}},
  };
  for (const auto& c : cases) {
    auto got = findAccount(c.json, c.user);
    ASSERT_EQ(static_cast<bool>(got), c.valid) << c.why;
    // The assertion before has shown that a failure was expected here, and there is no value to
    // look into.
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.found) << c.why;
    if (c.found) {
      // *got is the optional and the arrow reaches the account inside it, so this holds only once
      // has_value was seen to be true.
      EXPECT_EQ((*got)->tags, c.tags) << c.why;
    }
  }
}

// The answer is an optional reason, empty when the change is allowed. Two rules apply: the name
// equals the service account, case included, or the account has at least one tag. An empty service
// name switches the first rule off, so "svc" may then be changed.
TEST(AccountRefusal, TheServiceAccountAndTaggedAccountsAreLeftAlone) {
  const ExistingAccount untagged{};
  const ExistingAccount admin{{"administrator"}};
  const ExistingAccount monitoring{{"monitoring", "policymaker"}};
  struct Case {
    const char* why;
    AccountChange change;
    const char* user;
    const char* serviceUser;
    // With nullopt no account is known. The service account rule must hold even then, because the
    // tool applies it before it runs list_users.
    std::optional<ExistingAccount> existing;
    const char* refusal;  // in the reason; nullptr: allowed
  };
  const Case cases[] = {
      {"a new host account", AccountChange::kMake, "host-0123456789", "svc", std::nullopt, nullptr},
      {"rotation of an untagged one", AccountChange::kMake, "host-0123456789", "svc", untagged, nullptr},
      {"its revocation", AccountChange::kRevoke, "host-0123456789", "svc", untagged, nullptr},
      {"no service account given", AccountChange::kMake, "svc", "", untagged, nullptr},
      {"the service's account, untagged", AccountChange::kMake, "svc", "svc", untagged,
       "Refusing to make or change account svc: it is the service's own account (-service-user); nothing was changed"},
      {"the service's account before the broker is asked", AccountChange::kMake, "svc", "svc", std::nullopt,
       "the service's own account"},
      {"its revocation", AccountChange::kRevoke, "svc", "svc", untagged, "Refusing to revoke account svc: it is"},
      {"names are compared exactly", AccountChange::kMake, "Svc", "svc", untagged, nullptr},
      {"an administrator", AccountChange::kMake, "ops", "svc", admin,
       "Refusing to make or change account ops: it has the tags administrator and a host's account has none"},
      {"any tag at all", AccountChange::kMake, "host-0123456789", "", monitoring, "the tags monitoring, policymaker"},
      {"revocation of a tagged account", AccountChange::kRevoke, "ops", "", admin, "Refusing to revoke account ops"},
  };
  for (const auto& c : cases) {
    auto got = accountRefusal(c.change, c.user, c.serviceUser, c.existing);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got) << c.why << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.why;
      EXPECT_NE(got->find(c.refusal), std::string::npos) << c.why << ": " << *got;
      // The tool's refusals come before any command that changes the broker, so each reason can
      // promise this.
      EXPECT_TRUE(got->ends_with("nothing was changed")) << c.why << ": " << *got;
    }
  }
  // A tag is the broker's text: one that would break the log line is shown harmless.
  auto odd = accountRefusal(AccountChange::kMake, "ops", "", ExistingAccount{{"a\nb"}});
  // The check is only that no raw line end is left, not which form replaces it.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->find('\n'), std::string::npos) << *odd;
}

// The whole tool over a fake rabbitmqctl: which commands run, what each gets on standard input,
// what is printed and the exit status.
TEST(RunBrokerAccount, StepsOutputAndStatus) {
  test::TempDir dir;
  // The blanks and the CRLF must not count towards the derived id: the case using this file
  // expects host-eca319df50, which is also an untagged entry of kListing, so it takes the rotation
  // path.
  const std::string keyFile = dir.write("quorvel.key", "  unit-key\r\n");
  // Holds a blank and the characters @ : / #, and is compared exactly on standard input and in the
  // settings lines, so any escaping or splitting along the way would fail the test.
  const std::string pw = "typed pass@:/#";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, int> statuses;
    // 0 for success, 2 for a flag value that is rejected, 1 for the other failures, including a
    // wrong combination of flags.
    int status;
    // The exact sequence; an empty list means that rabbitmqctl must not be started at all.
    std::vector<std::string> commands;
    std::string out;  // "<pw>" stands for the settings lines with the password
    const char* err;  // in standard error
    const char* listing = kListing;  // what list_users prints
  };
  // Has to be declared before the cases and stay unchanged, because they keep the pointer from its
  // c_str().
  const std::string tagged = R"([{"user":"host-0123456789","tags":["management"]}])";
  // The run for an account that exists. The permissions are set again on each password change, not
  // just at creation.
  const std::vector<std::string> rotation = {"list_users", "change_password", "set_permissions",
                                             "set_topic_permissions"};
  // Exit status 67 means that the account is not there. From change_password, tried even when the
  // list is empty, it leads to add_user; from delete_user it is reported as a missing account.
  // Other failures, such as 69, end the run at that command, and no settings lines are printed.
  const std::vector<Case> cases = {
      {"rotation of an account that exists", {"-server-id", "0123456789", "-password-stdin"}, pw + "\n", {}, 0,
       rotation, "<pw>", "Changed the password of account host-0123456789"},
      {"a new account", {"-server-id", "0123456789", "-password-stdin"}, pw, {{"change_password", 67}}, 0,
       {"list_users", "change_password", "add_user", "set_permissions", "set_topic_permissions"}, "<pw>",
       "Created account host-0123456789", "[]"},
      {"the id from the key file, trimmed as the agent reads it", {"-key-file", keyFile, "-password-stdin"}, pw, {}, 0,
       rotation, "<pw>", "host-eca319df50"},
      {"a name of its own", {"-server-id", "0123456789", "-user", "pbx7", "-password-stdin"}, pw, {}, 0, rotation,
       "<pw>", "account pbx7"},
      {"a host account beside the service's", {"-server-id", "0123456789", "-service-user", "svc", "-password-stdin"},
       pw, {}, 0, rotation, "<pw>", "account host-0123456789"},
      {"the service's own account runs nothing",
       {"-server-id", "0123456789", "-user", "svc", "-service-user", "svc", "-password-stdin"}, pw, {}, 1, {}, "",
       "Refusing to make or change account svc: it is the service's own account"},
      {"nor does its revocation", {"-server-id", "0123456789", "-user", "svc", "-service-user", "svc", "-revoke"}, "",
       {}, 1, {}, "", "Refusing to revoke account svc"},
      {"a tagged account is only looked at", {"-server-id", "0123456789", "-user", "quorvel", "-password-stdin"}, pw,
       {}, 1, {"list_users"}, "", "account quorvel: it has the tags administrator"},
      {"a host account someone tagged", {"-server-id", "0123456789", "-password-stdin"}, pw, {}, 1, {"list_users"}, "",
       "it has the tags management", tagged.c_str()},
      {"nor revoked", {"-server-id", "0123456789", "-revoke"}, "", {}, 1, {"list_users"}, "",
       "Refusing to revoke account host-0123456789: it has the tags management", tagged.c_str()},
      {"the accounts cannot be listed", {"-server-id", "0123456789", "-password-stdin"}, pw, {{"list_users", 69}}, 1,
       {"list_users"}, "", "list_users failed: exit status 69 (the broker node cannot be reached); nothing was changed"},
      {"the list cannot be read", {"-server-id", "0123456789", "-password-stdin"}, pw, {}, 1, {"list_users"}, "",
       "printed no list of accounts; nothing was changed", "user\ttags\n"},
      {"the node cannot be reached", {"-server-id", "0123456789", "-password-stdin"}, pw, {{"change_password", 69}},
       1, {"list_users", "change_password"}, "",
       "change_password failed: exit status 69 (the broker node cannot be reached)"},
      {"add_user fails", {"-server-id", "0123456789", "-password-stdin"}, pw,
       {{"change_password", 67}, {"add_user", 70}}, 1, {"list_users", "change_password", "add_user"}, "",
       "add_user failed: exit status 70", "[]"},
      {"no password printed when the permissions fail", {"-server-id", "0123456789", "-password-stdin"}, pw,
       {{"set_permissions", 65}}, 1, {"list_users", "change_password", "set_permissions"}, "",
       "set_permissions failed: exit status 65"},
      {"revoke", {"-server-id", "0123456789", "-revoke"}, "", {}, 0, {"list_users", "delete_user"},
       "Deleted account host-0123456789\n", ""},
      {"revoke of an account that is not there", {"-server-id", "0123456789", "-revoke"}, "", {}, 1, {"list_users"},
       "", "No broker account host-0123456789", "[]"},
      {"or is gone by the time it is deleted", {"-server-id", "0123456789", "-revoke"}, "", {{"delete_user", 67}}, 1,
       {"list_users", "delete_user"}, "", "No broker account host-0123456789"},
      {"an empty password runs nothing", {"-server-id", "0123456789", "-password-stdin"}, "\n", {}, 1, {}, "",
       "the password on standard input is empty"},
      {"a key file that cannot be read", {"-key-file", dir.file("missing")}, "", {}, 1, {}, "",
       "Cannot read the server key"},
      {"neither id nor key", {"-user", "x"}, "", {}, 1, {}, "", "Usage of quorvel-broker-account"},
      {"both id and key", {"-server-id", "0123456789", "-key-file", keyFile}, "", {}, 1, {}, "", "Usage of"},
      {"a password to revoke with", {"-server-id", "0123456789", "-revoke", "-password-stdin"}, pw, {}, 1, {}, "",
       "Usage of"},
      {"an id the agent never derives", {"-server-id", "0123456789AB"}, "", {}, 2, {}, "",
       "invalid value \"0123456789AB\" for flag -server-id"},
      {"a name rabbitmqctl would take for an option", {"-server-id", "0123456789", "-user", "-n"}, "", {}, 2, {}, "",
       "for flag -user"},
      {"an empty service account", {"-server-id", "0123456789", "-service-user="}, "", {}, 2, {}, "",
       "for flag -service-user"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, as most of the checks do not print c.why themselves.
    SCOPED_TRACE(c.why);
    // A new runner per case, so that recorded calls do not carry over.
    CtlRunner runner;
    runner.statuses = c.statuses;
    runner.outputs["list_users"] = c.listing;
    std::vector<std::string> args{"quorvel-broker-account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, so args must be complete before this loop; adding
    // to it later could move them.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::istringstream in(c.input);
    std::ostringstream out, err;
    test::FakeClock clock;
    Console console{out, err, clock};

    // An expectation rather than an assertion, so the output checks and the remaining cases still
    // run after a wrong status.
    EXPECT_EQ(runBrokerAccount(static_cast<int>(argv.size()), argv.data(), in, runner, console), c.status) << err.str();
    EXPECT_EQ(runner.commands(), c.commands);
    if (c.out == "<pw>") {
      // Only the start and the end of the settings are compared; the lines between them, and the
      // name after rabbit_user=, are left open.
      EXPECT_TRUE(out.str().starts_with("rabbit_user=")) << out.str();
      EXPECT_TRUE(out.str().ends_with("\nrabbit_password=" + pw + "\n")) << out.str();
    } else {
      EXPECT_EQ(out.str(), c.out);
    }
    // An empty c.err is found in any text, so the successful revocation checks nothing here.
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // Checked for failing runs as well, since error messages are where a password could slip out.
    EXPECT_EQ(err.str().find(pw), std::string::npos) << "the password on standard error: " << err.str();
    for (const auto& call : runner.calls) {
      EXPECT_EQ(call.program, "/usr/sbin/rabbitmqctl");
      for (const auto& arg : call.args) EXPECT_EQ(arg.find(pw), std::string::npos) << "the password in argv";
      // args[0] is the command here because leading stays 0 in this test.
      const bool takesPassword = call.args[0] == "change_password" || call.args[0] == "add_user";
      // The tool ends the password with exactly one line end, whether or not the typed input had
      // one. The other commands must get empty input.
      EXPECT_EQ(call.input, takesPassword ? pw + "\n" : "") << call.args[0];
    }
  }
}

// The path and the arguments after "--" reach every run, the leading arguments before the command.
TEST(RunBrokerAccount, PassesThroughTheProgramAndItsLeadingArguments) {
  CtlRunner runner;
  // Without this the runner would look up "-n", give no list back, and the run would stop after
  // list_users.
  runner.leading = 2;
  const char* argv[] = {"quorvel-broker-account", "-server-id", "0123456789", "-rabbitmqctl", "/opt/ctl",
                        "--",                     "-n",         "rabbit@b"};
  // Empty, as -password-stdin is not given and the tool generates the password itself.
  std::istringstream in;
  std::ostringstream out, err;
  test::FakeClock clock;
  Console console{out, err, clock};
  // 8 is the number of entries in argv and has to follow any change to it.
  ASSERT_EQ(runBrokerAccount(8, argv, in, runner, console), 0) << err.str();
  // host-0123456789 is in the preset list without tags, so this is a rotation with its four
  // commands. The assertion also guards the indexes used below.
  ASSERT_EQ(runner.calls.size(), 4u);
  for (const auto& call : runner.calls) {
    EXPECT_EQ(call.program, "/opt/ctl");
    ASSERT_GE(call.args.size(), 3u);
    EXPECT_EQ(call.args[0], "-n");
    EXPECT_EQ(call.args[1], "rabbit@b");
  }
  // JSON has to be asked for, because findAccount refuses the table output.
  EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{"-n", "rabbit@b", "list_users", "--formatter", "json",
                                                            "--silent"}));
  EXPECT_EQ(runner.calls[1].args[2], "change_password");
  EXPECT_EQ(runner.calls[1].input.size(), 33u) << "a generated password of 32 characters and its line end";
}

}  // namespace
}  // namespace quorvel::server
