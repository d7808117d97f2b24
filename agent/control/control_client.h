// quorvelctl's side of the control socket: one request, one answer, within a time limit.
#pragma once

#include <chrono>
#include <string>

#include "agent/control/protocol.h"

namespace quorvel::control {

// Why no answer came.
struct AskFailure {
  bool notRunning = false;  // nothing listens at the socket: the agent does not run
  std::string text;         // what happened, for the message
};

// Connects to `socketPath`, checks that root serves it, sends `request` and reads the answer,
// all within `limit`. No socket (or no directory), or a socket that refuses the connection
// because nobody serves it, is `notRunning`; an agent that says no (an error answer) gives its
// text with notRunning false, as does every other failure (something that is no socket at the
// path, a socket that root does not serve, no answer in time).
tl::expected<Json, AskFailure> askAgent(const std::string& socketPath, const ControlRequest& request,
                                        std::chrono::milliseconds limit = kAnswerTimeLimit);

}  // namespace quorvel::control
