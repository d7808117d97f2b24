// quorvelctl. The tool asks the running agent first; only when nothing serves the control socket
// does it answer from the files itself, so that while the agent runs there is one reader of its
// state and one writer of its ledger. An agent that runs but does not answer in time is an error,
// never a reason to act behind its back.
//
// Results are JSON values whichever side made them; the human forms below only read them, and
// read them defensively (a key missing or of another type shows as "-"), so a tool and an agent
// of different versions still show what they share.
#include "agent/control/ctl.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "agent/control/agent_control.h"
#include "agent/control/control_client.h"
#include "agent/control/queries.h"
#include "common/clock.h"
#include "common/host_settings.h"
#include "common/server_id.h"
#include "common/version.h"

namespace quorvel::control {
namespace {

// Read in both directions: parseCtlArgs goes from word to command, ctlName from command to word.
// The count must equal the number of entries. A larger one would leave value-initialised pairs at
// the end whose name is empty, and an empty argument would then match one of them.
constexpr std::array<std::pair<CtlCommand, std::string_view>, 7> kCtlCommands{{
    {CtlCommand::kStatus, "status"},
    {CtlCommand::kBlocks, "blocks"},
    {CtlCommand::kUnblock, "unblock"},
    {CtlCommand::kCheck, "check"},
    {CtlCommand::kTestRoute, "test-route"},
    {CtlCommand::kOutbox, "outbox"},
    {CtlCommand::kVersion, "version"},
}};

std::string_view ctlName(CtlCommand command) {
  for (const auto& [c, name] : kCtlCommands) {
    if (c == command) return name;
  }
  return "?";
}

// The text goes in bare, since runCtl puts "quorvelctl: " before it and the line end after it. The
// false marks it as an error to print, not a plain call for help.
tl::unexpected<CtlUsage> usageError(std::string message) { return tl::unexpected(CtlUsage{false, std::move(message)}); }

// ---- reading results ------------------------------------------------------------------------

const Json* field(const Json& object, std::string_view key) {
  // Elements of a list from the agent may be anything, so a value that is no object counts as one
  // without the key. The pointer returned leads into `object` and is good only while that lives
  // unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textOf(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> numberOf(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  // Signed and unsigned integers pass; 3.0 and "3" do not, and show as "-" in the human forms.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

bool flagOf(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  // A missing key, a null or the text "true" all read as false, so a status without a boolean
  // "running" is shown, and exits, as an agent that does not run.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

const Json& listOf(const Json& object, std::string_view key) {
  // Static because the function returns a reference: the empty list has to outlive the call.
  // Otherwise the reference leads into `object`, so a caller must keep that alive while it walks
  // the list.
  static const Json kEmpty = Json::array();
  const Json* value = field(object, key);
  return value != nullptr && value->is_array() ? *value : kEmpty;
}

// Outside text as it may go to a terminal: control characters as \xHH.
std::string shown(std::string_view text) {
  std::string out;
  // Unsigned matters here: where char is signed, the bytes of a UTF-8 letter would be negative,
  // fall below 0x20 and be escaped. As it is they pass unchanged, while an escape byte (27)
  // becomes the four characters \x1b and cannot steer the terminal.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `none` is put out as it stands, without shown(), so it is for fixed texts of this program and
// not for outside text.
std::string shownOr(const std::optional<std::string>& text, std::string_view none = "-") {
  return text ? shown(*text) : std::string(none);
}

std::string localTimeText(std::int64_t unix) {
  const std::tm t = localTime(Clock::WallTime(std::chrono::seconds(unix)));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

std::string timeOr(const std::optional<std::int64_t>& unix) { return unix ? localTimeText(*unix) : "-"; }

// The limit a block puts back, as the administrator reads it.
std::string shownLimit(const std::optional<std::string>& limit) {
  // Three cases that would look alike or blank on a terminal are kept apart: no limit known gives
  // "-", an empty text gives a pair of quotes, and a backslash followed by one blank gets a word
  // after it because its trailing blank could not be seen. Only other values need shown().
  if (!limit) return "-";
  if (limit->empty()) return "\"\" (empty)";
  if (*limit == "\\ ") return "\\ (none)";
  return shown(*limit);
}

// Rows of cells, each column as wide as its widest cell, two blanks between columns.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // The max keeps a short row from cutting off columns that an earlier, longer row opened. Added
    // columns start at width 0 and grow with the cells below.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row gets no padding, so no line ends in blanks. In a column whose
      // widest cell is "TRUNK" (5), the cell "12" is followed by 5 - 2 + 2 = 5 blanks. The
      // subtraction cannot wrap below zero, since the first pass made the width at least this
      // cell's size.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// A missing part stays empty instead of showing "-", which could be taken for a part of the
// pattern: an entry with only the pass "9XX" gives "|9XX".
std::string pattern(const Json& entry) {
  return shownOr(textOf(entry, "prefix"), "") + "|" + shownOr(textOf(entry, "pass"), "");
}

void addProblems(const Json& result, std::string& notes) {
  // Appends to what `notes` already holds and skips entries that are no text. The caller prints
  // the notes on the error stream, so they never mix with the table or the JSON document.
  for (const Json& problem : listOf(result, "problems")) {
    if (problem.is_string()) notes += "quorvelctl: " + shown(problem.get<std::string>()) + "\n";
  }
}

// ---- human forms ----------------------------------------------------------------------------

std::string statusText(const Json& s, std::string& notes) {
  std::string out;
  // Also decides how missing values read further down: with a running agent no broker means "not
  // connected yet" and no cycle "none yet", while without one both are just "-".
  const bool running = flagOf(s, "running");
  if (running) {
    out += "Agent:        running, pid " + (numberOf(s, "pid") ? std::to_string(*numberOf(s, "pid")) : "-") +
           ", since " + timeOr(numberOf(s, "since")) + "\n";
  } else {
    out += "Agent:        not running\n";
  }
  const auto broker = textOf(s, "broker");
  out += "Broker:       " + (broker ? shown(*broker) + (flagOf(s, "connected") ? ", connected" : ", not connected")
                                    : std::string(running ? "not connected yet" : "-")) +
         "\n";
  out += "Server id:    " + shownOr(textOf(s, "server_id")) + "\n";
  out += "Version:      " + shownOr(textOf(s, "version")) + "\n";
  // The time of the cycle is the key to the whole section: without it the raised alarms and the
  // duration are not looked at, even if present.
  if (const auto cycle = numberOf(s, "last_cycle")) {
    const Json& raised = listOf(s, "last_cycle_raised");
    const auto ms = numberOf(s, "last_cycle_ms");
    out += "Alarm cycle:  " + localTimeText(*cycle) + ", took " + (ms ? std::to_string(*ms) : "-") + " ms, raised " +
           (raised.empty() ? std::string("nothing") : std::to_string(raised.size())) + "\n";
    for (const Json& alarm : raised) {
      out += "                " + shownOr(textOf(alarm, "type")) + " " + shownOr(textOf(alarm, "item")) + ": " +
             shownOr(textOf(alarm, "value")) + "\n";
    }
  } else {
    out += std::string("Alarm cycle:  ") + (running ? "none yet" : "-") + "\n";
  }
  const auto blocks = numberOf(s, "blocks");
  out += "Trunk blocks: " + (blocks ? std::to_string(*blocks) : "-") + "\n";
  const auto outbox = numberOf(s, "outbox");
  out += "Outbox:       " + (outbox ? std::to_string(*outbox) : "-") + " event(s) waiting for the broker\n";
  addProblems(s, notes);
  return out;
}

std::string blocksText(const Json& result, std::string& notes) {
  // Comes before the test for an empty list, so that problems are reported even when there is no
  // block to show.
  addProblems(result, notes);
  const Json& blocks = listOf(result, "blocks");
  if (blocks.empty()) return "No trunk is blocked.\n";
  std::vector<std::vector<std::string>> rows{{"TRUNK", "NAME", "ROUTE", "LIMIT", "SINCE", "UNTIL"}};
  for (const Json& b : blocks) {
    rows.push_back({shownOr(textOf(b, "trunk")), shownOr(textOf(b, "trunk_name")), shownOr(textOf(b, "route")),
                    shownLimit(textOf(b, "limit")), timeOr(numberOf(b, "since")), timeOr(numberOf(b, "until"))});
  }
  return table(rows);
}

std::string testRouteText(const Json& result, std::string& notes) {
  // The fallback is worded to fit the sentences below: without a number in the result they read
  // "No route's dial pattern matches the number."
  const std::string number = shownOr(textOf(result, "number"), "the number");
  // Refused patterns are noted before the matches are looked at, because the return for no match
  // would otherwise hide that some patterns were not tried in full.
  for (const Json& r : listOf(result, "refused")) {
    notes += "quorvelctl: route " + shownOr(textOf(r, "route")) + ", dial pattern " + pattern(r) +
             ": the database refuses its expression " + shownOr(textOf(r, "regex")) + " (" +
             shownOr(textOf(r, "error")) + "); the route guard leaves it out\n";
  }
  const Json& matches = listOf(result, "matches");
  if (matches.empty()) return "No route's dial pattern matches " + number + ".\n";
  std::vector<std::vector<std::string>> rows{{"ROUTE", "PATTERN", "REGEX"}};
  for (const Json& m : matches) rows.push_back({shownOr(textOf(m, "route")), pattern(m), shownOr(textOf(m, "regex"))});
  return number + " matches:\n" + table(rows);
}

std::string checkText(const Json& result, std::string& notes) {
  addProblems(result, notes);
  std::string out;
  const Json& alarms = listOf(result, "alarms");
  if (alarms.empty()) {
    out += "This check would raise no alarm.\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"TYPE", "ITEM", "VALUE"}};
    for (const Json& a : alarms) {
      rows.push_back({shownOr(textOf(a, "type")), shownOr(textOf(a, "item")), shownOr(textOf(a, "value"))});
    }
    out += "This check would raise:\n" + table(rows);
  }
  // Shown whether or not an alarm would be raised: the counts beside their thresholds are what
  // explains either outcome. Without routes the heading is left out too.
  const Json& routes = listOf(result, "routes");
  if (!routes.empty()) {
    auto count = [](const Json& r, const char* key) {
      const auto n = numberOf(r, key);
      return n ? std::to_string(*n) : std::string("-");
    };
    std::vector<std::vector<std::string>> rows{{"ROUTE", "OPEN", "THRESHOLD", "CLOSED", "THRESHOLD"}};
    for (const Json& r : routes) {
      rows.push_back({shownOr(textOf(r, "route")), count(r, "open"), count(r, "open_threshold"), count(r, "closed"),
                      count(r, "closed_threshold")});
    }
    out += "Routes:\n" + table(rows);
  }
  return out;
}

std::string unblockText(const Json& result) {
  const Json& done = listOf(result, "unblocked");
  if (done.empty()) return "No trunk was blocked.\n";
  std::string out;
  for (const Json& u : done) {
    out += "Trunk " + shownOr(textOf(u, "trunk")) + ": limit " + shownLimit(textOf(u, "limit")) + " put back.\n";
  }
  return out;
}

std::string outboxText(const Json& result) {
  // Here the result is itself the list, where the other commands wrap theirs in an object, so
  // listOf does not serve. Anything but a list reads as no events.
  if (!result.is_array() || result.empty()) return "No event waits for the broker.\n";
  std::string out;
  for (const Json& e : result) {
    const auto body = textOf(e, "body");
    // An event whose body is missing or no text is shown whole as JSON, so that it still gets its
    // line.
    out += timeOr(numberOf(e, "queued")) + "  " + (body ? shown(*body) : shown(e.dump())) + "\n";
  }
  return out;
}

}  // namespace

// ---- command line ---------------------------------------------------------------------------

tl::expected<CtlArgs, CtlUsage> parseCtlArgs(std::span<const std::string> args) {
  CtlArgs out;
  std::vector<std::string> words;
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      // From here on everything is a word, a second "--" included. It lets a number begin with a
      // dash: "test-route -- -5" gives the number "-5".
      options = false;
    } else if (options && (a == "-h" || a == "-help" || a == "--help")) {
      return tl::unexpected(CtlUsage{true, {}});
    } else if (options && (a == "--json" || a == "-json")) {
      out.json = true;
    } else if (options && (a == "--all" || a == "-all")) {
      out.all = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here, as the test asks for more than one character; it is kept as
      // a word.
      return usageError("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usageError("no command given");
  bool known = false;
  for (const auto& [c, name] : kCtlCommands) {
    if (name == words[0]) {
      out.command = c;
      known = true;
    }
  }
  if (!known) return usageError("unknown command " + words[0]);
  // The command itself does not count: "test-route 0123" has two words and one argument given.
  const std::size_t given = words.size() - 1;
  const std::string name(ctlName(out.command));
  // Can only be judged now, since --all may stand before the command it belongs to.
  if (out.all && out.command != CtlCommand::kUnblock) return usageError("--all is for unblock only");
  switch (out.command) {
    case CtlCommand::kTestRoute:
      if (given != 1) return usageError("test-route takes one number");
      // The same check that parseRequest applies to an incoming request. Doing it here makes a bad
      // number a usage error, before the agent or the database is asked.
      if (Status ok = checkNumber(words[1]); !ok) return usageError("test-route: " + ok.error().text);
      out.number = words[1];
      break;
    case CtlCommand::kUnblock:
      // With --all no word may follow, without it exactly one must. "unblock --all 3" has one
      // given where none is allowed, and plain "unblock" has none where one is needed, so both are
      // refused and neither is widened or narrowed by guessing.
      if (out.all ? given != 0 : given != 1) return usageError("unblock takes one trunk id, or --all");
      if (!out.all) {
        if (Status ok = checkTrunk(words[1]); !ok) return usageError("unblock: " + ok.error().text);
        out.trunk = words[1];
      }
      break;
    default:
      if (given != 0) return usageError(name + " takes no argument");
  }
  return out;
}

void printCtlUsage(std::ostream& out) {
  out << "Usage: quorvelctl [--json] COMMAND\n"
         "\n"
         "Commands:\n"
         "  status             whether the agent runs, its broker, server id, last alarm cycle,\n"
         "                     trunk blocks and waiting events (exit 0 running and connected,\n"
         "                     3 not running, 1 otherwise)\n"
         "  blocks             the trunks the route guard holds at 0, with the limit to put back\n"
         "  unblock TRUNK      put one trunk's limit back now (unblock --all: every trunk)\n"
         "  check              what one alarm cycle would raise now, and why (nothing is sent)\n"
         "  test-route NUMBER  which routes' dial patterns match a dialled number\n"
         "  outbox             the events waiting for the broker's confirmation\n"
         "  version            the version of this program\n"
         "\n"
         "Options:\n"
         "  --json             print one JSON document instead\n"
         "\n"
         "Root only. See quorvelctl(8).\n";
}

// Nothing returned means that runCtl keeps the answer it already holds. The switch has no default,
// so a compiler can warn when a command is added to the enum without a case here.
std::optional<ControlRequest> requestFor(const CtlArgs& args) {
  ControlRequest request;
  switch (args.command) {
    case CtlCommand::kStatus: request.command = Command::kStatus; break;
    case CtlCommand::kBlocks: request.command = Command::kBlocks; break;
    case CtlCommand::kUnblock:
      request.command = Command::kUnblock;
      request.trunk = args.trunk;
      request.all = args.all;
      break;
    case CtlCommand::kCheck: request.command = Command::kCheck; break;
    case CtlCommand::kTestRoute:
      request.command = Command::kTestRoute;
      request.number = args.number;
      break;
    case CtlCommand::kOutbox: request.command = Command::kOutbox; break;
    case CtlCommand::kVersion: return std::nullopt;
  }
  return request;
}

// The problems of blocks and the refused patterns of test-route are left out of the document; they
// reach the administrator through the notes that formatHuman collects. A missing list gives an
// empty one, so a script gets a list in any case.
Json jsonDocument(CtlCommand command, const Json& result) {
  switch (command) {
    case CtlCommand::kBlocks: return listOf(result, "blocks");
    case CtlCommand::kTestRoute: return listOf(result, "matches");
    default: return result;
  }
}

std::string formatHuman(CtlCommand command, const Json& result, std::string& notes) {
  switch (command) {
    case CtlCommand::kStatus: return statusText(result, notes);
    case CtlCommand::kBlocks: return blocksText(result, notes);
    case CtlCommand::kTestRoute: return testRouteText(result, notes);
    case CtlCommand::kCheck: return checkText(result, notes);
    case CtlCommand::kUnblock: return unblockText(result);
    case CtlCommand::kOutbox: return outboxText(result);
    case CtlCommand::kVersion: return "quorvelctl " + shownOr(textOf(result, "version")) + "\n";
  }
  // Reached only with a value outside the enum, as the cases above return for each command.
  return {};
}

int exitStatusFor(CtlCommand command, const Json& result) {
  if (command != CtlCommand::kStatus) return kExitOk;
  // Tested before the connection, so an agent that does not run gives 3 whatever "connected" says;
  // only a running one comes to the choice between 0 and 1.
  if (!flagOf(result, "running")) return kExitNotRunning;
  return flagOf(result, "connected") ? kExitOk : kExitError;
}

// ---- the answers from the files -------------------------------------------------------------

OfflineControl::OfflineControl(OfflineDeps deps) : deps_(std::move(deps)) {}

// The pool is built at the first call and handed out again at later ones. It stays owned by this
// object, so the pointer must not be deleted or kept beyond it. When the password cannot be read
// db_ stays empty, and a later call tries again.
Result<DbPool*> OfflineControl::database() {
  if (!db_) {
    MysqlConfig config;
    if (deps_.database) {
      config = *deps_.database;
    } else {
      auto password = readMysqlPassword(deps_.paths);
      if (!password) return fail("cannot read the database password from " + deps_.paths.settingsFile);
      config = pbxDatabase(std::move(*password));
    }
    db_ = std::make_unique<DbPool>(std::move(config));
  }
  return db_.get();
}

Result<Json> OfflineControl::status() {
  StatusFacts facts;
  facts.version = kVersion;
  if (auto id = readServerId(deps_.paths)) {
    facts.serverId = std::move(*id);
  } else {
    // A missing id is put down as a problem and does not fail the command: the status is most
    // wanted on a host where something is not in order.
    facts.problems.push_back("no server id: " + id.error().text);
  }
  countBlocksAndOutbox(facts, deps_.ledger, deps_.seams);
  return statusJson(facts);
}

Result<Json> OfflineControl::blocks() {
  auto ledger = readLedger(deps_.ledger);
  if (!ledger) return tl::unexpected(ledger.error());
  // With no blocks there are no names to look up, so the password file and the database are left
  // alone and their failure cannot spoil the answer.
  if (ledger->empty()) return blockRows(*ledger, {});
  auto db = database();
  if (!db) {
    // Without a database the blocks are still listed: the lookup given to blockRows answers each
    // question with this error. It is captured by value, so the lookup does not depend on `db`.
    const Error why = db.error();
    return blockRows(*ledger, [why](const std::string&) -> Result<std::optional<std::string>> {
      return tl::unexpected(Error("trunk names: " + why.text));
    });
  }
  return blockRows(*ledger, trunkNamesFrom(**db));
}

Result<Json> OfflineControl::testRoute(const std::string& number) {
  auto db = database();
  if (!db) return tl::unexpected(db.error());
  // The qualifier is needed: inside the class the plain name finds this member first, which hides
  // the function of the namespace.
  return control::testRoute(**db, number);
}

Result<Json> OfflineControl::unblock(const UnblockRequest& request) { return callUnblock(deps_.seams, request); }

Result<Json> OfflineControl::check() { return callCheck(deps_.seams); }

Result<Json> OfflineControl::outbox() { return callOutbox(deps_.seams); }

// ---- the tool -------------------------------------------------------------------------------

int runCtl(std::span<const std::string> args, CtlEnvironment& env) {
  // Comes before the check for root, so any user can get the usage text or learn of a mistake in
  // the command line.
  auto parsed = parseCtlArgs(args);
  if (!parsed) {
    if (!parsed.error().help) env.err << "quorvelctl: " << parsed.error().message << "\n";
    printCtlUsage(env.err);
    return kExitUsage;
  }
  const CtlArgs& a = *parsed;
  // Holds for version as well, and comes before the socket, the files and the database are
  // touched.
  if (!env.root) {
    env.err << "quorvelctl: only root may run quorvelctl\n";
    return kExitError;
  }

  // This is already the answer for version, for which requestFor gives nothing. For the other
  // commands it is replaced by one of the three outcomes below.
  Result<Json> result = Json{{"version", kVersion}};
  if (const auto request = requestFor(a)) {
    auto answer = askAgent(env.socketPath, *request, env.limit);
    if (answer) {
      result = std::move(*answer);
    } else if (answer.error().notRunning) {
      // Only an agent that does not run leads here. Its request goes through dispatch to a
      // ControlHandler that reads the files, so the rest of the function need not know which side
      // answered.
      OfflineControl offline(env.offline);
      result = dispatch(offline, *request);
    } else {
      // Any other failure, such as an agent too slow to answer, ends as an error. Working on the
      // files now could put two writers on the ledger.
      result = fail(answer.error().text);
    }
  }
  if (!result) {
    // The text may come from the agent or the database, hence shown() here too.
    env.err << "quorvelctl: " << ctlName(a.command) << ": " << shown(result.error().text) << "\n";
    return kExitError;
  }

  std::string notes;  // problems and refused patterns: standard error, in both forms
  // Made with --json as well, because it is also what fills `notes`; the human text is then
  // dropped.
  const std::string human = formatHuman(a.command, *result, notes);
  if (a.json) {
    // The -1 keeps the document on one line, and the replace handler puts a substitute character
    // for bytes that are not UTF-8, where the default would throw.
    env.out << jsonDocument(a.command, *result).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    env.out << human;
  }
  // Flushed before the notes are written, so that on a terminal shared by both streams the result
  // stands above them.
  env.out.flush();
  if (!notes.empty()) env.err << notes;
  return exitStatusFor(a.command, *result);
}

}  // namespace quorvel::control
