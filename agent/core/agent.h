#pragma once

namespace quorvel::core {

// Runs the agent from its command line to its steady state; never returns normally.
int runAgent(int argc, char** argv);

}  // namespace quorvel::core
