// The soak's verdict on hand-made books: which events had to arrive, which copies are explained,
// and that each problem line names what went wrong and what happened around it.
#include "tests/soak/soak_model.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::soak {
namespace {

constexpr Millis kS = 1000;
const char* const kId = "0123456789";

std::string event(const std::string& type, const std::string& item, const std::string& value,
                  const std::string& email = "ops@example.com", const std::string& id = kId) {
  return R"({"serverid":")" + id + R"(","type":")" + type + R"(","item":")" + item + R"(","value":")" + value +
         R"(","email":")" + email + R"("})";
}

// One agent watching processes "p0" and "p1" ("p1" ends each cycle); its first run is pid 100.
struct Fixture {
  Books books;
  Fixture() {
    books.origin = 0;
    books.closed = 600 * kS;
    books.agents.push_back(AgentBook{kId, "ops@example.com", "p1"});
    books.runs.push_back(soak::Run{0, 100, 0, 1 * kS, 0, {}});
    books.changes.push_back(Change{0, 0, ChangeKind::kProcess, "p0", "up"});
  }
  // A cycle of `pid` at `t`: p0 answered `p0up`, then the marker.
  void cycle(Millis t, bool p0up, int pid = 100) {
    books.lookups.push_back(Lookup{t, 0, pid, "p0", p0up});
    books.lookups.push_back(Lookup{t + 10, 0, pid, "p1", false});
  }
  void change(Millis t, ChangeKind kind, const std::string& item, const std::string& value) {
    books.changes.push_back(Change{t, 0, kind, item, value});
  }
  void deliver(Millis t, const std::string& body) { books.deliveries.push_back(Delivery{t, body}); }
};

TEST(SoakVerdict, EveryChangeDeliveredOnceAndTheFigures) {
  Fixture f;
  f.change(40 * kS, ChangeKind::kProcess, "p0", "down");
  f.change(42 * kS, ChangeKind::kLogin, "carol", "2026 Mar 7 09:05:03,carol,10.1.2.3.");
  f.change(44 * kS, ChangeKind::kFill, "/srv", "95");
  f.change(46 * kS, ChangeKind::kCross, "r1", "3,2880,open");
  for (Millis t = 30; t <= 150; t += 30) f.cycle(t * kS, t < 40);
  f.deliver(61 * kS, event("proc", "p0", "down"));
  f.deliver(91 * kS, event("login", "carol", "2026 Mar 7 09:05:03,carol,10.1.2.3."));
  f.deliver(91 * kS, event("partition", "/srv", "95"));
  f.deliver(92 * kS, event("traffic", "r1", "3,2880,open"));
  f.deliver(95 * kS, event("proc", "p9", "up", "ops@example.com", "ffffffffff"));  // another agent's

  const Verdict v = judge(f.books);
  EXPECT_TRUE(v.passed()) << v.problems.front();
  EXPECT_EQ(v.raised, 4);
  EXPECT_EQ(v.delivered, 4);
  EXPECT_EQ(v.duplicates, 0);
  EXPECT_EQ(v.longest, 49 * kS);  // the login, read by the cycle of 60 s, whose alarm came at 91 s
  EXPECT_NE(v.longestWhat.find("login carol"), std::string::npos) << v.longestWhat;
}

TEST(SoakVerdict, ALostChangeNamesWhoSawItAndTheFaultsAround) {
  Fixture f;
  f.books.runs[0].end = 75 * kS;
  f.books.runs[0].ending = "killed (fault)";
  f.books.runs.push_back(soak::Run{0, 101, 77 * kS, 78 * kS, 0, {}});
  f.books.faults.push_back(Fault{75 * kS, 75 * kS, 0, "kill"});
  f.books.faults.push_back(Fault{50 * kS, 70 * kS, -1, "freeze-broker"});
  f.change(40 * kS, ChangeKind::kProcess, "p0", "down");
  f.cycle(30 * kS, true);
  f.cycle(60 * kS, false);  // seen, and the run lived 15 s more: it had to raise "down"
  f.cycle(108 * kS, false, 101);

  const Verdict v = judge(f.books);
  ASSERT_EQ(v.problems.size(), 1u);
  const std::string& p = v.problems[0];
  EXPECT_EQ(p.rfind("LOST agent 0 proc p0 down: changed +40.0 s, answered down +60.0 s to pid 100", 0), 0u) << p;
  EXPECT_NE(p.find("pid 100 +0.0 s..+75.0 s (served +1.0 s), killed (fault)"), std::string::npos) << p;
  EXPECT_NE(p.find("freeze-broker +50.0 s..+70.0 s"), std::string::npos) << p;
  EXPECT_NE(p.find("kill(0) +75.0 s"), std::string::npos) << p;
  EXPECT_EQ(v.lost, 1);
}

// A second copy is the agent sending again what the broker may not have confirmed: first after
// its next start. Anywhere else it is a repetition.
TEST(SoakVerdict, SecondCopiesAreExplainedOnlyByALostConfirmation) {
  struct Case {
    const char* why;
    Millis second;           // when the second copy came
    bool problem;
  } cases[] = {
      {"sent again as the restart connected, before it logged that it serves", 97 * kS + 500, false},
      {"sent again right after the restart served", 99 * kS, false},
      {"at the first cycle after the restart: a suppression forgotten", 128 * kS, true},
      {"while the first run still served, the broker link closed a moment before", 70 * kS, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.books.runs[0].end = 95 * kS;
    f.books.runs.push_back(soak::Run{0, 101, 97 * kS, 98 * kS, 0, {}});
    f.books.faults.push_back(Fault{62 * kS, 63 * kS, 0, "close"});
    f.change(40 * kS, ChangeKind::kFill, "/srv", "95");
    for (Millis t = 30; t <= 90; t += 30) f.cycle(t * kS, true);
    f.cycle(127 * kS, true, 101);
    f.deliver(61 * kS, event("partition", "/srv", "95"));
    f.deliver(c.second, event("partition", "/srv", "95"));

    const Verdict v = judge(f.books);
    EXPECT_EQ(v.duplicates, 1) << c.why;
    EXPECT_EQ(v.problems.empty(), !c.problem) << c.why << ": " << (v.problems.empty() ? "" : v.problems[0]);
    if (c.problem) {
      EXPECT_EQ(v.problems[0].rfind("REPEATED agent 0 partition /srv 95", 0), 0u) << v.problems[0];
    }
  }
}

TEST(SoakVerdict, ThirdCopiesAndEventsNoChangeCalledForAreProblems) {
  Fixture f;
  f.change(40 * kS, ChangeKind::kFill, "/srv", "95");
  f.change(100 * kS, ChangeKind::kEmpty, "/srv", "");
  f.change(110 * kS, ChangeKind::kFill, "/srv", "97");  // within the suppression: raises nothing
  for (Millis t = 30; t <= 180; t += 30) f.cycle(t * kS, true);
  for (Millis t : {61, 62, 63}) f.deliver(t * kS, event("partition", "/srv", "95"));
  f.deliver(151 * kS, event("partition", "/srv", "97"));
  f.deliver(152 * kS, event("proc", "p0", "up", "nobody@example.com"));

  const Verdict v = judge(f.books);
  ASSERT_EQ(v.problems.size(), 5u);
  EXPECT_EQ(v.problems[0].rfind("REPEATED agent 0 partition /srv 95", 0), 0u) << v.problems[0];
  EXPECT_EQ(v.problems[1].rfind("EXTRA agent 0 partition /srv 95 +63.0 s: a third copy", 0), 0u) << v.problems[1];
  EXPECT_EQ(v.problems[2].rfind("UNEXPECTED agent 0 partition /srv 97 +151.0 s: no change made it due", 0), 0u)
      << v.problems[2];
  EXPECT_EQ(v.problems[3].rfind("WRONG e-mail in agent 0 proc p0 up", 0), 0u) << v.problems[3];
  EXPECT_EQ(v.problems[4].rfind("UNEXPECTED agent 0 proc p0 up", 0), 0u) << v.problems[4];
  EXPECT_EQ(v.unexpected, 3);
}

// What no whole cycle surely saw may arrive or not: a login hidden by the next one before a
// cycle read the log, a state only a cycle that died at once saw, a partition emptied again at
// once, a crossing counted only while the database was frozen.
TEST(SoakVerdict, ChangesNoWholeCycleSawMayArriveOrNot) {
  for (bool delivered : {false, true}) {
    Fixture f;
    f.books.runs[0].end = 61 * kS;  // killed a second after the cycle that saw p0 down
    f.books.runs.push_back(soak::Run{0, 101, 63 * kS, 64 * kS, 0, {}});
    f.books.faults.push_back(Fault{80 * kS, 200 * kS, -1, "freeze-db"});
    f.change(40 * kS, ChangeKind::kProcess, "p0", "down");
    f.change(55 * kS, ChangeKind::kProcess, "p0", "up");
    f.change(42 * kS, ChangeKind::kLogin, "carol", "2026 Mar 7 09:05:03,carol,10.1.2.3.");
    f.change(45 * kS, ChangeKind::kLogin, "dave", "2026 Mar 7 09:05:06,dave,10.1.2.4.");
    f.change(41 * kS, ChangeKind::kFill, "/srv", "95");
    f.change(50 * kS, ChangeKind::kEmpty, "/srv", "");
    f.change(70 * kS, ChangeKind::kCross, "r1", "3,2880,open");
    f.cycle(30 * kS, true);
    f.cycle(60 * kS, false);
    for (Millis t = 95; t <= 185; t += 30) f.cycle(t * kS, true, 101);
    // dave's login was still the last one when the whole cycles after the restart read the log.
    f.deliver(96 * kS, event("login", "dave", "2026 Mar 7 09:05:06,dave,10.1.2.4."));
    if (delivered) {
      f.deliver(61 * kS, event("proc", "p0", "down"));
      f.deliver(96 * kS, event("proc", "p0", "up"));
      f.deliver(61 * kS, event("login", "carol", "2026 Mar 7 09:05:03,carol,10.1.2.3."));
      f.deliver(61 * kS, event("partition", "/srv", "95"));
      f.deliver(96 * kS, event("traffic", "r1", "3,2880,open"));
    }
    const Verdict v = judge(f.books);
    EXPECT_TRUE(v.passed()) << delivered << ": " << v.problems.front();
    if (!delivered) {
      EXPECT_EQ(v.lost, 0);
      EXPECT_EQ(v.optionalMissing, 5);
    }
  }
}

TEST(SoakVerdict, ALoginAfterARestartIsNotForgotten) {
  Fixture f;
  f.books.runs[0].end = 70 * kS;
  f.books.runs.push_back(soak::Run{0, 101, 72 * kS, 73 * kS, 0, {}});
  f.change(71 * kS, ChangeKind::kLogin, "erin", "2026 Mar 7 09:06:00,erin,10.1.2.5.");
  f.cycle(30 * kS, true);
  f.cycle(60 * kS, true);
  f.cycle(103 * kS, true, 101);  // the first cycle of the new run: it must report erin
  f.cycle(133 * kS, true, 101);

  const Verdict v = judge(f.books);
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_EQ(v.problems[0].rfind("LOST agent 0 login erin", 0), 0u) << v.problems[0];
}

}  // namespace
}  // namespace quorvel::soak
