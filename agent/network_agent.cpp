#include "agent/core/agent.h"

int main(int argc, char** argv) { return quorvel::core::runAgent(argc, argv); }
