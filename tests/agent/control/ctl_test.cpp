// quorvelctl's command line, its output for people and scripts, and its exit statuses.
#include "agent/control/ctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/control/agent_control.h"
#include "agent/control/queries.h"
#include "common/server_id.h"
#include "common/version.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace quorvel::control {
namespace {

// Takes the words by value, so that the tests can write a command line as a plain list in braces.
tl::expected<CtlArgs, CtlUsage> parse(std::vector<std::string> args) { return parseCtlArgs(args); }

TEST(CtlArgs, TakesEachCommandWithOptionsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    CtlArgs want;
  };
  // The expected values are the command, --json, the number, the trunk and --all, in that order. A
  // trunk id and a number land in different fields: "unblock 7" fills the fourth, "test-route
  // 0044123" the third.
  const std::vector<Case> cases = {
      {{"status"}, {CtlCommand::kStatus, false, "", "", false}},
      {{"status", "--json"}, {CtlCommand::kStatus, true, "", "", false}},  // after the command
      {{"-json", "blocks"}, {CtlCommand::kBlocks, true, "", "", false}},   // before, one dash
      {{"unblock", "7"}, {CtlCommand::kUnblock, false, "", "7", false}},
      {{"unblock", "--all", "--json"}, {CtlCommand::kUnblock, true, "", "", true}},
      {{"--all", "unblock"}, {CtlCommand::kUnblock, false, "", "", true}},
      {{"check"}, {CtlCommand::kCheck, false, "", "", false}},
      {{"test-route", "0044123"}, {CtlCommand::kTestRoute, false, "0044123", "", false}},
      {{"test-route", "--", "-1"}, {CtlCommand::kTestRoute, false, "-1", "", false}},  // "--" ends the options
      {{"test-route", "*98#"}, {CtlCommand::kTestRoute, false, "*98#", "", false}},
      {{"outbox"}, {CtlCommand::kOutbox, false, "", "", false}},
      {{"version", "--json"}, {CtlCommand::kVersion, true, "", "", false}},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << testing::PrintToString(c.args) << ": " << parsed.error().message;
    // The whole structure is compared, so an option that also sets a field it should not touch
    // fails here.
    EXPECT_EQ(*parsed, c.want) << testing::PrintToString(c.args);
  }
}

TEST(CtlArgs, RefusesWhatNoCommandTakes) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The unblock cases surround the one rule that a trunk or --all is given, but not both: none,
  // both at once, and two trunks get the same message. The id is also checked for its characters
  // before anything is asked.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"stats"}, "unknown command stats"},
      {{"status", "-v"}, "unknown option -v"},
      {{"status", "now"}, "status takes no argument"},
      {{"blocks", "7"}, "blocks takes no argument"},
      {{"status", "--all"}, "--all is for unblock only"},
      {{"unblock"}, "unblock takes one trunk id, or --all"},
      {{"unblock", "7", "--all"}, "unblock takes one trunk id, or --all"},
      {{"unblock", "7", "8"}, "unblock takes one trunk id, or --all"},
      {{"unblock", "7;reboot"}, "unblock: a trunk id holds only"},
      {{"test-route"}, "test-route takes one number"},
      {{"test-route", "1", "2"}, "test-route takes one number"},
      {{"test-route", ""}, "test-route: the number is empty"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << testing::PrintToString(c.args);
    EXPECT_FALSE(parsed.error().help);
    // Only the start of the message is compared, so a case may stop before the part that lists
    // details, such as the characters a trunk id may hold.
    EXPECT_EQ(parsed.error().message.substr(0, c.message.size()), c.message) << parsed.error().message;
  }
  // Help comes back as the error value with its flag set, because there is no command to run. It
  // wins even after a complete command such as status.
  for (const char* help : {"-h", "-help", "--help"}) {
    auto parsed = parse({"status", help});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().help) << help;
  }
}

TEST(CtlArgs, AsksTheAgentWhatTheCommandSays) {
  EXPECT_EQ(requestFor(*parse({"test-route", "99"})), (ControlRequest{Command::kTestRoute, "99", "", false}));
  EXPECT_EQ(requestFor(*parse({"unblock", "--all"})), (ControlRequest{Command::kUnblock, "", "", true}));
  EXPECT_EQ(requestFor(*parse({"unblock", "12"})), (ControlRequest{Command::kUnblock, "", "12", false}));
  // An empty optional means that there is nothing to send, so the tool can answer without a
  // connection.
  EXPECT_FALSE(requestFor(*parse({"version"}))) << "version asks nobody";
}

class CtlOutput : public ::testing::Test {
 protected:
  // The tables print local time. Fixing the zone to UTC makes the expected text the same on every
  // machine.
  test::ScopedTz tz_{"UTC"};
  std::string notes_;

  // Problems go to notes_ and not into the returned text, so each test can check separately what
  // belongs to the answer and what is a remark about it.
  std::string human(CtlCommand command, const Json& result) { return formatHuman(command, result, notes_); }
};

TEST_F(CtlOutput, StatusOfARunningAgent) {
  StatusFacts facts;
  facts.running = true;
  facts.pid = 4242;
  facts.since = 1776254400;  // 2026-04-15 12:00:00 UTC
  facts.connected = true;
  facts.broker = "broker.example.net:5671";
  facts.serverId = "0b3033881f";
  facts.version = "0.1.0";
  // The cycle is stamped 30 seconds after `since`, which gives 12:00:30 in the table, and its two
  // raised alarms give both the count and the two indented lines.
  facts.lastCycle = CycleRecord{1776254430, 12, {{"traffic", "Intl", "25,60,open"}, {"proc", "asterisk", "down"}}};
  facts.blocks = 2;
  const Json status = statusJson(facts);
  // The text is compared as it is printed: the keys keep the order in which they were set, with
  // "running" first, and fields nobody filled in still appear, as the outbox count 0 and the empty
  // list of problems do.
  EXPECT_EQ(status.dump(),
            R"({"running":true,"pid":4242,"since":1776254400,"connected":true,"broker":"broker.example.net:5671",)"
            R"("server_id":"0b3033881f","version":"0.1.0","last_cycle":1776254430,"last_cycle_ms":12,)"
            R"("last_cycle_raised":[{"type":"traffic","item":"Intl","value":"25,60,open"},)"
            R"({"type":"proc","item":"asterisk","value":"down"}],"blocks":2,"outbox":0,"problems":[]})");
  EXPECT_EQ(human(CtlCommand::kStatus, status),
            "Agent:        running, pid 4242, since 2026-04-15 12:00:00\n"
            "Broker:       broker.example.net:5671, connected\n"
            "Server id:    0b3033881f\n"
            "Version:      0.1.0\n"
            "Alarm cycle:  2026-04-15 12:00:30, took 12 ms, raised 2\n"
            "                traffic Intl: 25,60,open\n"
            "                proc asterisk: down\n"
            "Trunk blocks: 2\n"
            "Outbox:       0 event(s) waiting for the broker\n");
  EXPECT_EQ(notes_, "");
  EXPECT_EQ(jsonDocument(CtlCommand::kStatus, status), status) << "--json prints the whole status";
  EXPECT_EQ(exitStatusFor(CtlCommand::kStatus, status), kExitOk);

  // The same facts with the connection and the last cycle taken away, so only those two lines and
  // the exit status may differ.
  facts.connected = false;
  facts.lastCycle.reset();
  const Json connecting = statusJson(facts);
  const std::string text = human(CtlCommand::kStatus, connecting);
  EXPECT_NE(text.find("Broker:       broker.example.net:5671, not connected\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Alarm cycle:  none yet\n"), std::string::npos) << text;
  // The exit status separates three states: running and connected is kExitOk, running without the
  // broker is kExitError, and not running has a status of its own.
  EXPECT_EQ(exitStatusFor(CtlCommand::kStatus, connecting), kExitError) << "running, not connected";
}

TEST_F(CtlOutput, StatusOfAnAgentThatDoesNotRun) {
  StatusFacts facts;
  facts.version = "0.1.0";
  facts.serverId = "0b3033881f";
  facts.blocks = 1;
  facts.problems = {"the outbox: unreadable"};
  const Json status = statusJson(facts);
  EXPECT_EQ(status["running"], false);
  // What only a running agent knows is null and not left out, so a script finds the same keys in
  // both states. The table shows these values as "-".
  EXPECT_TRUE(status["pid"].is_null());
  EXPECT_TRUE(status["broker"].is_null());
  EXPECT_TRUE(status["last_cycle"].is_null());
  EXPECT_EQ(human(CtlCommand::kStatus, status),
            "Agent:        not running\n"
            "Broker:       -\n"
            "Server id:    0b3033881f\n"
            "Version:      0.1.0\n"
            "Alarm cycle:  -\n"
            "Trunk blocks: 1\n"
            "Outbox:       0 event(s) waiting for the broker\n");
  // The problem appears among the notes only. The count of blocks and the rest of the table are
  // still printed in full.
  EXPECT_EQ(notes_, "quorvelctl: the outbox: unreadable\n");
  EXPECT_EQ(exitStatusFor(CtlCommand::kStatus, status), kExitNotRunning);
  // Another version's answer that lacks a key, or gives it in another type, shows "-".
  EXPECT_EQ(exitStatusFor(CtlCommand::kStatus, Json::object()), kExitNotRunning);
  // The pid is text here where a number is expected. It must turn into "-" and not raise a type
  // error halfway through the output.
  EXPECT_NE(human(CtlCommand::kStatus, Json{{"running", true}, {"pid", "x"}}).find("pid -"), std::string::npos);
}

TEST_F(CtlOutput, BlocksAsATable) {
  // The second and third entries give no start time and so show "-" under SINCE. The second has no
  // route either, and the third holds an empty limit and an escape character in its route's name.
  const std::vector<alarms::TrunkBlock> ledger = {
      {"7", "5", 1776261600, "Intl", 1776261600, 1776254400},
      {"12", "\\ ", 1776265200, "", 0},
      {"pj1", "", 1776265200, "Premium\x1b[2J", 0},
  };
  // The lookup can end in three ways: a name, an empty optional for a trunk without one, or an
  // error. The first two are used here, the error in the next test.
  const Json result = blockRows(ledger, [](const std::string& trunk) -> Result<std::optional<std::string>> {
    if (trunk == "7") return std::optional<std::string>("carrier-a");
    return std::optional<std::string>();
  });
  // The escape byte is printed as the four characters \x1b, so a route's name cannot send commands
  // to the terminal. The column is sized by that printed form: 7 + 4 + 3 = 14 characters, and two
  // spaces follow. An empty limit is spelled out, since a blank cell would look like a missing
  // value.
  EXPECT_EQ(human(CtlCommand::kBlocks, result),
            "TRUNK  NAME       ROUTE           LIMIT       SINCE                UNTIL\n"
            "7      carrier-a  Intl            5           2026-04-15 12:00:00  2026-04-15 14:00:00\n"
            "12     -          -               \\ (none)    -                    2026-04-15 15:00:00\n"
            "pj1    -          Premium\\x1b[2J  \"\" (empty)  -                    2026-04-15 15:00:00\n");
  EXPECT_EQ(jsonDocument(CtlCommand::kBlocks, result).dump(),
            R"([{"trunk":"7","trunk_name":"carrier-a","route":"Intl","limit":"5","since":1776254400,"until":1776261600},)"
            R"({"trunk":"12","trunk_name":null,"route":null,"limit":"\\ ","since":null,"until":1776265200},)"
            R"({"trunk":"pj1","trunk_name":null,"route":"Premium\u001b[2J","limit":"","since":null,"until":1776265200}])");
  // An empty lookup function is enough here, because with no blocks there is no name to ask for.
  EXPECT_EQ(human(CtlCommand::kBlocks, blockRows({}, {})), "No trunk is blocked.\n");
  EXPECT_EQ(jsonDocument(CtlCommand::kBlocks, blockRows({}, {})).dump(), "[]");
}

TEST_F(CtlOutput, BlocksAskForNamesUntilTheDatabaseFails) {
  const std::vector<alarms::TrunkBlock> ledger = {{"1", "2", 0, "r", 0}, {"2", "2", 0, "r", 0}, {"3", "2", 0, "r", 0}};
  int asked = 0;
  const Json result = blockRows(ledger, [&](const std::string&) -> Result<std::optional<std::string>> {
    ++asked;
    return fail("trunk names: cannot connect");
  });
  // The first error stops the lookups for the remaining trunks. With three blocks and a database
  // that runs into its time limit, asking on would make the user wait three times.
  EXPECT_EQ(asked, 1) << "a database that does not answer costs its limit once";
  EXPECT_EQ(result["problems"], Json::array({"trunk names: cannot connect"}));
  // The names are an extra. Losing them must not hide which trunks are blocked.
  EXPECT_EQ(result["blocks"].size(), 3u) << "the blocks are still listed";
  (void)human(CtlCommand::kBlocks, result);
  EXPECT_EQ(notes_, "quorvelctl: trunk names: cannot connect\n");
}

TEST_F(CtlOutput, TestRouteListsTheMatchingPatterns) {
  // Matches and refused patterns are separate lists, because a pattern the database cannot
  // evaluate has neither matched nor failed to match.
  const Json result = {
      {"number", "95552345678"},
      {"matches", Json::array({{{"route", "National"}, {"prefix", "9"}, {"pass", "NXXNXXXXXX"},
                                {"regex", "^9[2-9][0-9][0-9][2-9][0-9][0-9][0-9][0-9][0-9][0-9]$"}},
                               {{"route", "Any"}, {"prefix", ""}, {"pass", "."}, {"regex", "^.*$"}}})},
      {"refused", Json::array({{{"route", "Bad"}, {"prefix", "+"}, {"pass", "X"}, {"regex", "^+[0-9]$"},
                                {"error", "Got error 'nothing to repeat'"}}})}};
  // The PATTERN column joins prefix and pass with a bar, so the route with an empty prefix and the
  // pass "." shows as "|.".
  EXPECT_EQ(human(CtlCommand::kTestRoute, result),
            "95552345678 matches:\n"
            "ROUTE     PATTERN       REGEX\n"
            "National  9|NXXNXXXXXX  ^9[2-9][0-9][0-9][2-9][0-9][0-9][0-9][0-9][0-9][0-9]$\n"
            "Any       |.            ^.*$\n");
  EXPECT_EQ(notes_,
            "quorvelctl: route Bad, dial pattern +|X: the database refuses its expression ^+[0-9]$ (Got error "
            "'nothing to repeat'); the route guard leaves it out\n");
  // The JSON document leaves out the number and the refused patterns, so a script only gets the
  // matches. The refusals are seen through the notes.
  EXPECT_EQ(jsonDocument(CtlCommand::kTestRoute, result), result["matches"]) << "--json: the list of matches";
  const Json none = {{"number", "1"}, {"matches", Json::array()}, {"refused", Json::array()}};
  EXPECT_EQ(human(CtlCommand::kTestRoute, none), "No route's dial pattern matches 1.\n");
}

TEST_F(CtlOutput, ChecksUnblocksAndTheOutboxOnceTheirSeamsAnswer) {
  const Json check = {{"alarms", Json::array({{{"type", "partition"}, {"item", "/var"}, {"value", "93"}}})},
                      {"routes", Json::array({{{"route", "Intl"}, {"open", 3}, {"closed", 0}, {"open_threshold", 10},
                                               {"closed_threshold", 2}}})}};
  // The two THRESHOLD columns each belong to the count on their left: 3 open against a threshold
  // of 10, and 0 closed against 2.
  EXPECT_EQ(human(CtlCommand::kCheck, check),
            "This check would raise:\n"
            "TYPE       ITEM  VALUE\n"
            "partition  /var  93\n"
            "Routes:\n"
            "ROUTE  OPEN  THRESHOLD  CLOSED  THRESHOLD\n"
            "Intl   3     10         0       2\n");
  EXPECT_EQ(human(CtlCommand::kUnblock, Json{{"unblocked", Json::array({{{"trunk", "7"}, {"limit", "5"}}})}}),
            "Trunk 7: limit 5 put back.\n");
  // The event's body is a string that holds JSON. It is printed as it stands, without a second
  // round of quoting.
  EXPECT_EQ(human(CtlCommand::kOutbox, Json::array({{{"queued", 1776254400}, {"body", "{\"type\":\"proc\"}"}}})),
            "2026-04-15 12:00:00  {\"type\":\"proc\"}\n");
  EXPECT_EQ(human(CtlCommand::kOutbox, Json::array()), "No event waits for the broker.\n");
}

// The whole tool against a socket that nothing serves: every command falls back to the files.
class CtlRun : public ::testing::Test {
 protected:
  // Runs one command with streams, paths and the caller's rights all supplied by the test. Nothing
  // listens at control.sock, so a command that asks the agent finds none.
  int run(std::vector<std::string> args, bool root = true) {
    // Both streams are emptied first, so the checks after a call see the output of that run alone.
    out_.str("");
    err_.str("");
    CtlEnvironment env{out_, err_, root, dir_.file("control.sock"), std::chrono::seconds(5), {}};
    env.offline.paths.keyFile = dir_.file("quorvel.key");
    env.offline.paths.settingsFile = dir_.file("quorvel.conf");
    env.offline.ledger = dir_.file("trunk-blocks.json");
    // The seams are handed over at each run, so a test can fill one in between two calls and the
    // next run uses it.
    env.offline.seams = seams_;
    return runCtl(args, env);
  }

  test::TempDir dir_;
  ControlSeams seams_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(CtlRun, RefusesCallersThatAreNotRoot) {
  // Even version, which asks no agent and reads no file of the host, is refused, so the check
  // stands before any command is carried out.
  for (const char* command : {"status", "version", "blocks"}) {
    EXPECT_EQ(run({command}, false), kExitError) << command;
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "quorvelctl: only root may run quorvelctl\n");
  }
  // The command line is parsed before the caller's rights are checked, so a typing error gives the
  // usage status to everyone.
  EXPECT_EQ(run({"nonsense"}, false), kExitUsage) << "a bad command line is told as such first";
}

TEST_F(CtlRun, AnswersFromTheFilesWhenTheAgentDoesNotRun) {
  // The file ends in a line end, while the server id expected below is made from the key without
  // it. Reading the key must drop the line end, or the id would come out different.
  dir_.write("quorvel.key", "key-of-this-host\n", 0600);
  dir_.write("trunk-blocks.json", alarms::encodeTrunkBlocks({{"7", "5", 1, "Intl", 1}, {"8", "5", 1, "Intl", 1}}));
  seams_.outboxCount = [] { return Result<std::size_t>(3); };
  // The exit status says that the agent does not run, yet the document is complete and nothing is
  // written to standard error. A script has to read both.
  EXPECT_EQ(run({"status", "--json"}), kExitNotRunning);
  const Json status = Json::parse(out_.str());
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["server_id"], serverIdFromKey("key-of-this-host"));
  EXPECT_EQ(status["blocks"], 2);
  // The 3 comes from the outboxCount seam. Counting the events and listing them are separate
  // seams: the outbox command below is still not available although the count is.
  EXPECT_EQ(status["outbox"], 3);
  EXPECT_EQ(status["version"], kVersion);
  EXPECT_EQ(err_.str(), "");

  EXPECT_EQ(run({"version"}), kExitOk);
  EXPECT_EQ(out_.str(), std::string("quorvelctl ") + std::string(kVersion) + "\n");
  EXPECT_EQ(run({"version", "--json"}), kExitOk);
  EXPECT_EQ(out_.str(), std::string(R"({"version":")") + std::string(kVersion) + "\"}\n");

  // Until their seams are wired, three commands say so.
  for (const char* command : {"check", "outbox"}) {
    EXPECT_EQ(run({command, "--json"}), kExitError) << command;
    EXPECT_EQ(out_.str(), "") << "no half document on standard output";
    EXPECT_EQ(err_.str(), std::string("quorvelctl: ") + command + ": not available yet\n");
  }
  EXPECT_EQ(run({"unblock", "7"}), kExitError);
  EXPECT_EQ(err_.str(), "quorvelctl: unblock: not available yet\n");
  // The seam's own error text is kept and only gets the tool's and the command's name in front, so
  // the seam need not say who is speaking.
  seams_.unblock = [](const UnblockRequest& r) -> Result<Json> { return fail("no block of trunk " + r.trunk); };
  EXPECT_EQ(run({"unblock", "9"}), kExitError);
  EXPECT_EQ(err_.str(), "quorvelctl: unblock: no block of trunk 9\n");
}

TEST_F(CtlRun, AnUnreadableLedgerIsReportedAndLeftAsItIs) {
  // JSON that stops in the middle of a key, as a write that was cut short would leave it.
  const std::string ledger = dir_.write("trunk-blocks.json", "{\"blocks\":[{\"tru");
  // For status the ledger is one line of many, so the command goes on with a count of 0 and
  // reports the problem on standard error. The exit status still tells only about the agent.
  EXPECT_EQ(run({"status"}), kExitNotRunning);
  EXPECT_NE(out_.str().find("Trunk blocks: 0\n"), std::string::npos) << out_.str();
  EXPECT_NE(err_.str().find("the trunk ledger " + ledger + " cannot be read"), std::string::npos) << err_.str();
  // For blocks the ledger is the whole answer, so here the same problem makes the command fail.
  // Printing that no trunk is blocked would be wrong.
  EXPECT_EQ(run({"blocks"}), kExitError);
  EXPECT_NE(err_.str().find("quorvelctl: blocks: the trunk ledger"), std::string::npos) << err_.str();
  EXPECT_EQ(test::readFile(ledger), "{\"blocks\":[{\"tru") << "looking changes nothing";
  EXPECT_FALSE(std::filesystem::exists(ledger + ".broken-0"));
  // The ledger is the only file in the directory, so neither command has left a copy, a lock file
  // or anything else beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "nothing set aside";
}

}  // namespace
}  // namespace quorvel::control
