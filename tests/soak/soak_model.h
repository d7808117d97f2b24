// The alarm soak's books and its verdict, apart from the running of it (soak_run.h).
//
// In: what the soak did (the changes it made on each agent's host, the faults it threw, every
// start of every agent), what each agent's process lookup answered (the stand-in for pidof
// records every question with the asking process and the answer), and every event the service's
// consumer received. Out: the events the agents had to raise, which of them arrived how often,
// and one line for every event lost, repeated or unexpected, naming the faults around it.
//
// Which events must arrive follows from when the checks looked. The process lookup is the last
// step of an alarm cycle, so each answer about an agent's last watched process (its "marker")
// ends one cycle. An answer counts as settled when its agent process lived 5 s past it: that
// cycle then had the time to hand its alarms on. A change is seen for sure when two cycle ends
// follow it, the second settled: the second cycle began after the first ended, so all of its
// checks ran after the change.
//   - process: an alarm for each change of the answered state, from one settled answer to the
//     next (the first answer ever raises nothing); a change that only an unsettled answer saw
//     may or may not raise;
//   - login: one alarm for a login line that was still the last one when a cycle surely read
//     the log, and the agent had read the log once before; a login followed by another before
//     that may or may not raise;
//   - partition: one alarm for its first fill that was surely seen, none for any fill after it
//     (the 12 h suppression outlasts any soak);
//   - route: one alarm for its one crossing once a cycle surely counted it with the database up.
// Each of these events must arrive at least once and at most twice. A second copy is explained
// only where a confirmation can have been lost: the agent ends on every loss of the broker and
// sends what waits unconfirmed first after its next start, so the copy must arrive between a
// start after the change and 10 s after that start served. A copy at any other time (say at
// the first cycle after a start, 30 s later: a suppression forgotten) is a repetition, and
// anything else from the soak's agents is unexpected.
//
// Times are wall-clock milliseconds since the epoch throughout; the report shows them relative
// to Books::origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::soak {

using Millis = std::int64_t;

inline constexpr Millis kSettleMs = 5000;           // an agent alive this long after a lookup handed its cycle on
inline constexpr Millis kResendWindowMs = 10000;    // after a start served: what waited unconfirmed goes out
inline constexpr Millis kSlackMs = 1000;            // between the soak's clock readings and the stand-in's

// One start of an agent.
struct Run {
  int agent = 0;
  int pid = 0;
  Millis start = 0;
  Millis ready = 0;    // when it logged " [*] Awaiting requests"; 0: never
  Millis end = 0;      // 0: still running when the books closed
  std::string ending;  // how it ended, for the report
};

// One answer of an agent's process lookup.
struct Lookup {
  Millis at = 0;
  int agent = 0;
  int pid = 0;  // the agent process that asked
  std::string process;
  bool up = false;
};

enum class ChangeKind { kProcess, kLogin, kFill, kEmpty, kCross };

// One change the soak made on an agent's host.
struct Change {
  Millis at = 0;
  int agent = 0;
  ChangeKind kind = ChangeKind::kProcess;
  std::string item;   // process name, login user, mount point or route name
  std::string value;  // the value its alarm carries: "up"/"down", the login's value, the percentage,
                      // the route's count; empty for kEmpty
};

// One fault the soak threw.
struct Fault {
  Millis from = 0;
  Millis to = 0;
  int agent = -1;    // -1: all of them (the broker or the database)
  std::string kind;  // "kill", "close", "freeze-broker", "drop-link", "freeze-db", "hang-cli", "block-end"
};

// One event the consumer received.
struct Delivery {
  Millis at = 0;
  std::string body;
};

struct AgentBook {
  std::string serverId;
  std::string email;
  std::string marker;  // the last process of its watch list: its answer ends a cycle
};

struct Books {
  Millis origin = 0;  // start of the soak
  Millis closed = 0;  // when the books were closed (runs with end 0 were alive then)
  std::vector<AgentBook> agents;
  std::vector<Run> runs;
  std::vector<Lookup> lookups;
  std::vector<Change> changes;  // in the order made
  std::vector<Fault> faults;
  std::vector<Delivery> deliveries;
};

// Whether the agent process that gave `lookup` lived kSettleMs past it (as of `now`).
bool settled(const Books& books, const Lookup& lookup, Millis now);
// Whether every check of `agent` surely ran after `since`: two of its cycle ends after it, the
// second settled as of `now`. With `quietKind`, no fault of that kind may overlap the second
// cycle.
bool seenSince(const Books& books, int agent, Millis since, Millis now, const char* quietKind = nullptr);
// Whether `process` of `agent` has a settled answer `up` after `since`.
bool answeredSince(const Books& books, int agent, const std::string& process, bool up, Millis since, Millis now);

struct Expected {
  int agent = 0;
  std::string type;
  std::string item;
  std::string value;
  Millis changedAt = 0;
  bool required = true;  // false: may as well not arrive
  std::string seen;      // when and by what the change was seen, for the report
  std::vector<Millis> arrived;
};

struct Verdict {
  std::vector<Expected> expected;
  std::vector<std::string> problems;  // lost, repeated or unexpected events; empty when the soak passed
  // Figures.
  int raised = 0;             // events that had to arrive, plus those that could and did
  int optionalMissing = 0;    // events that could have arrived and did not
  int delivered = 0;          // deliveries of the soak's agents' events, copies included
  int duplicates = 0;         // second copies
  int explainedDuplicates = 0;
  int lost = 0;
  int unexpected = 0;
  Millis longest = 0;         // from a change to its first delivery
  std::string longestWhat;
  Millis median = 0;
  bool passed() const { return problems.empty(); }
};

Verdict judge(const Books& books);

// "+12.3 s" relative to the origin.
std::string at(const Books& books, Millis t);
// The faults that overlap [from, to] for `agent` (its own and the shared ones), as one text.
std::string faultsDuring(const Books& books, int agent, Millis from, Millis to);

const char* kindName(ChangeKind kind);

}  // namespace quorvel::soak
