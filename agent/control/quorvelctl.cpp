/*
 * Starts the command line tool: it gathers the output streams, the root check, the socket and the
 * answer time limit into one environment. It then fills the offline seams for the outbox,
 * unblocking and the check. runCtl gets the arguments and this environment last, and its result is
 * the exit status.
 */
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "agent/control/alarm_seams.h"
#include "agent/control/ctl.h"
#include "agent/control/queries.h"
#include "agent/core/broker_settings.h"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket then fails with EPIPE instead of killing the tool.
  std::signal(SIGPIPE, SIG_IGN);
  // Skips the program name, if there is one.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  using namespace quorvel::control;
  CtlEnvironment env{std::cout, std::cerr, ::geteuid() == 0, kControlSocket, kAnswerTimeLimit, {}};
  outboxFileSeams(env.offline.paths.stateDir + quorvel::core::kOutboxName, env.offline.seams);
  static quorvel::SystemProcessRunner runner;
  static quorvel::RealClock clock;
  offlineUnblockSeam(OfflineLedger{runner, clock, env.offline.ledger}, env.offline.seams);
  // The alert configuration where the agent keeps it: conf_file= of its settings, else the default.
  const auto settings = quorvel::core::readBrokerSettings(quorvel::core::kBrokerSettingsFile);
  const std::string confFile = settings ? settings->conf_file : std::string(quorvel::core::kDefaultConfFile);
  offlineCheckSeam(OfflineCheck{runner, clock, env.offline.paths, confFile, quorvel::alarms::kCheckStateFile,
                                quorvel::alarms::kAuditLog, {}, {}},
                   env.offline.seams);
  return runCtl(args, env);
}
