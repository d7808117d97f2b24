#pragma once

namespace quorvel::agent {

// Runs the agent from its command line to its steady state; never returns normally.
int runAgent(int argc, char** argv);

}  // namespace quorvel::agent
