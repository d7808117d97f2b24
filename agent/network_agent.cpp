#include <iostream>

#include "agent/agent.h"
#include "common/options.h"

int main(int argc, char** argv) {
  if (quorvel::asksForVersion(argc, argv)) {
    std::cout << quorvel::versionLine("quorvel-network-agent") << std::flush;
    return 0;
  }
  return quorvel::agent::runAgent(argc, argv);
}
