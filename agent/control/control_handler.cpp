/*
 * Routes a parsed request to the handler method for its command, and lets handlers reach the seams
 * without testing them for emptiness themselves. An empty command seam becomes an error answer
 * instead of a call on an empty std::function, which would throw.
 */
#include "agent/control/control_handler.h"

namespace quorvel::control {

Result<Json> dispatch(ControlHandler& handler, const ControlRequest& request) {
  switch (request.command) {
    case Command::kStatus: return handler.status();
    case Command::kBlocks: return handler.blocks();
    case Command::kUnblock: return handler.unblock(UnblockRequest{request.trunk, request.all});
    case Command::kCheck: return handler.check();
    case Command::kTestRoute: return handler.testRoute(request.number);
    case Command::kOutbox: return handler.outbox();
  }
  return fail("unknown command");
}

Result<Json> callUnblock(const ControlSeams& seams, const UnblockRequest& request) {
  if (!seams.unblock) return fail(kNotAvailable);
  return seams.unblock(request);
}

Result<Json> callCheck(const ControlSeams& seams) {
  if (!seams.check) return fail(kNotAvailable);
  return seams.check();
}

Result<Json> callOutbox(const ControlSeams& seams) {
  if (!seams.outbox) return fail(kNotAvailable);
  return seams.outbox();
}

// Unlike the commands, an empty seam here is no error but a count of 0, so a status does not fail
// over it.
Result<std::size_t> callOutboxCount(const ControlSeams& seams) {
  if (!seams.outboxCount) return std::size_t{0};
  return seams.outboxCount();
}

}  // namespace quorvel::control
