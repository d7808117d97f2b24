/*
 * Runs the broker account tool on the real clock, process runner and standard streams, then
 * flushes its output and returns its status.
 */
#include <iostream>

#include "common/clock.h"
#include "common/process.h"
#include "server/account_command_line.h"

int main(int argc, char** argv) {
  quorvel::RealClock clock;
  quorvel::SystemProcessRunner runner;
  quorvel::server::Console console{std::cout, std::cerr, clock};
  int status = quorvel::server::runBrokerAccount(argc, argv, std::cin, runner, console);
  std::cout.flush();
  return status;
}
