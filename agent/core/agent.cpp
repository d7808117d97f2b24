/*
 * Reports success at once, without reading the command line.
 */
#include "agent/core/agent.h"

namespace quorvel::core {

int runAgent(int, char**) { return 0; }

}  // namespace quorvel::core
