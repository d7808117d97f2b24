/*
 * Hands the command line to runAgent and exits with its result.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return quorvel::agent::runAgent(argc, argv); }
