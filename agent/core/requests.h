// The request task: takes requests from the delivery stream one at a time, answers each
// with exactly one reply carrying its correlation id, and acknowledges it.
#pragma once

#include <string>

#include "agent/core/agent_state.h"

namespace quorvel::core {

// The reply text for one request body; runs the command it names.
std::string handleRequest(AgentState& state, const std::string& body);

// Returns when the delivery stream ends (channel or connection closed).
void serveRequests(AgentState& state);

}  // namespace quorvel::core
