// The alarm soak: a few agents against the harness's real broker and database, restarted as
// their service unit restarts them, while a seeded generator changes what their checks watch
// and throws faults at them; then the books are judged (soak_model.h).
//
// Each agent runs in its own sandbox (tests/e2e/agent_sandbox.h) and keeps its
// /var/lib/quorvel across restarts. What its checks see is the soak's to change:
//   - two watched processes, answered by a stand-in for pidof (tests/soak/pidof) from flag files,
//     which records every lookup with the asking process and the answer;
//   - two partitions, each a tmpfs of 1000 pages mounted by the soak and bound into the
//     sandbox, filled to 91..99 % or emptied;
//   - the web interface's audit log, where login lines are appended;
//   - two outbound routes of its own in the harness database, two trunks each (limits in the
//     Asterisk stand-in), crossed once each by three call records above a threshold of 2.
// Each agent reaches the broker at an address of its own, 127.0.1.(100 + n), which nftables
// rules of the soak's network namespace turn into the broker's 127.0.0.1 and back into the
// agent's address as the source, so that the broker shows each agent's connection by its
// address and a rule can drop one agent's link.
//
// Faults, drawn from the seeded generator every 5 to 20 s: SIGKILL of an agent, the broker
// closing an agent's connection (rabbitmqctl close_connection), the broker frozen (SIGSTOP) for
// 5 to 35 s, an agent's link dropped for 5 to 45 s, the database frozen for 5 to 30 s, the
// Asterisk CLI hanging for 5 to 40 s. Changes, every 2 to 8 s on a random agent, wait until
// the previous change of the same thing was surely seen (soak_model.h), so that each of them
// has an event that must arrive.
//
// After the faults stop, the agents settle (bounded) until every change was seen; then each is
// stopped, its trunk blocks are made due ("the clock moves on": the blocks file's times are set
// to now), and it is started again and must put every limit back. The soak restarts an agent
// that ends after `restartDelay`, in the same sandbox, as systemd does after RestartSec=.
//
// Root only, in a network namespace of its own (it changes nftables rules there), with the test
// services running (QUORVEL_TEST_ENV). It freezes the broker and the database: nothing else may
// use them meanwhile. Every process it starts is ended by its PID; the broker and database are
// thawed and the rules, mounts, queue and database rows removed on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "common/result.h"
#include "tests/soak/soak_model.h"

namespace quorvel::soak {

struct SoakOptions {
  std::uint64_t seed = 1;
  std::chrono::seconds duration{300};  // of faults and changes
  int agents = 3;                      // 1 to 8
  std::chrono::milliseconds restartDelay{2000};
  std::chrono::seconds settleLimit{240};  // longest wait for the agents to settle
  bool verbose = true;                    // a line per fault and change as it happens
};

struct SoakFigures {
  int faults = 0;
  std::map<std::string, int> faultsByKind;
  int changes = 0;
  int restarts = 0;           // starts after the first, each agent
  int restartsAfterKill = 0;  // of them: after a SIGKILL fault
  int restartsAfterBlockEnd = 0;  // after the soak stopped it to make its blocks due
  int restartsAfterLoss = 0;  // after it lost the broker while serving
  int failedStarts = 0;       // after a start that never served (the link was down)
  int trunksBlocked = 0;
  int trunksRestored = 0;
  int consumerReconnects = 0;
  double seconds = 0;         // the whole run
};

struct SoakOutcome {
  Verdict verdict;
  SoakFigures figures;
  std::vector<std::string> problems;  // the verdict's and the run's own (trunks, endings, settings)
  bool passed() const { return problems.empty(); }
};

// Runs the soak, writing its progress and report to `out`. An error when it cannot run at all
// (not root, no own network namespace, no test services, nft missing).
Result<SoakOutcome> runSoak(const SoakOptions& options, std::FILE* out);

// The report's figures as text lines.
std::string figuresText(const SoakOptions& options, const SoakOutcome& outcome);

}  // namespace quorvel::soak
