/*
 * Answers every delivery with an empty text: each reply is published before its request is
 * acknowledged, and the loop ends when nextDelivery yields nothing.
 */
#include "agent/core/requests.h"

#include "common/log.h"

namespace quorvel::core {

std::string handleRequest(AgentState&, const std::string&) { return {}; }

void serveRequests(AgentState& state) {
  while (auto request = state.broker->nextDelivery()) {
    if (state.debug) log::line(" [.] " + request->body);
    std::string reply = handleRequest(state, request->body);
    state.broker->publishReply(*request, std::move(reply));
    state.broker->acknowledge(*request);
  }
}

}  // namespace quorvel::core
