/*
 * Runs the tool on the standard streams and the real clock, and returns its exit status.
 */
#include <iostream>

#include "common/clock.h"
#include "server/command_line.h"

int main(int argc, char** argv) {
  quorvel::RealClock clock;
  quorvel::server::Console console{std::cout, std::cerr, clock};
  int status = quorvel::server::runServer(argc, argv, quorvel::server::defaultServerConfig(), console);
  std::cout.flush();
  return status;
}
