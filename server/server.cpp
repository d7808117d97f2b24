/*
 * Answers a version request before anything else is set up; otherwise runs the link tool with the
 * default configuration on the standard streams, flushes standard output and returns the tool's
 * status.
 */
#include <cstdlib>
#include <iostream>

#include "common/clock.h"
#include "common/options.h"
#include "server/color.h"
#include "server/command_line.h"

int main(int argc, char** argv) {
  if (quorvel::asksForVersion(argc, argv)) {
    std::cout << quorvel::versionLine("quorvel-server") << std::flush;
    return 0;
  }
  quorvel::RealClock clock;
  quorvel::server::Console console{std::cout, std::cerr, clock,
                                   quorvel::server::coloursWanted(std::getenv("NO_COLOR"))};
  int status = quorvel::server::runServer(argc, argv, quorvel::server::defaultServerConfig(), console);
  std::cout.flush();
  return status;
}
