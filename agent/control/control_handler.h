// What answers the control commands: the running agent (AgentControl, served on the control
// socket) or, when the agent does not run, quorvelctl itself from the files (OfflineControl).
// Both give each command's result as the JSON value that `quorvelctl <command> --json` prints.
//
// The commands whose work belongs to other parts of the agent reach it through ControlSeams:
// narrow functions that the agent (or the tool) fills in where those parts are built. An empty
// seam answers "not available yet".
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "agent/control/protocol.h"
#include "common/result.h"

namespace quorvel::control {

// The text of a command whose seam is empty.
inline constexpr const char* kNotAvailable = "not available yet";

struct UnblockRequest {
  std::string trunk;  // empty with `all`
  bool all = false;
};

struct ControlSeams {
  // The number of events waiting in the outbox for the broker's confirmation (status); empty: 0.
  std::function<Result<std::size_t>()> outboxCount;
  // The waiting events, oldest first: a list of objects, each with at least "queued" (Unix
  // seconds) and "body" (the event's text).
  std::function<Result<Json>()> outbox;
  // One dry run of the alarm checks: {"alarms": [{"type","item","value"}...], "routes":
  // [{"route","open","closed","open_threshold","closed_threshold"}...]}, other keys free.
  std::function<Result<Json>()> check;
  // Puts the recorded limit back now and drops the ledger entry, for one trunk or all, and
  // logs it: {"unblocked": [{"trunk","limit"}...]}. An unknown trunk is the error side, with a
  // text that names it.
  std::function<Result<Json>(const UnblockRequest&)> unblock;
};

class ControlHandler {
 public:
  virtual ~ControlHandler() = default;

  // {"running","pid","since","connected","broker","server_id","version","last_cycle",
  //  "last_cycle_ms","last_cycle_raised","blocks","outbox","problems"}
  virtual Result<Json> status() = 0;
  // {"blocks": [{"trunk","trunk_name","route","limit","since","until"}...], "problems": [...]}
  virtual Result<Json> blocks() = 0;
  // {"number", "matches": [{"route","prefix","pass","regex"}...], "refused": [{"route","prefix",
  //  "pass","regex","error"}...]}: the patterns whose expression matches the number, and those
  //  whose expression the database refused.
  virtual Result<Json> testRoute(const std::string& number) = 0;
  virtual Result<Json> unblock(const UnblockRequest& request) = 0;
  virtual Result<Json> check() = 0;
  virtual Result<Json> outbox() = 0;
};

// Runs one request on a handler.
Result<Json> dispatch(ControlHandler& handler, const ControlRequest& request);

// The seams' side of the three commands that only they can answer, and of the outbox count.
Result<Json> callUnblock(const ControlSeams& seams, const UnblockRequest& request);
Result<Json> callCheck(const ControlSeams& seams);
Result<Json> callOutbox(const ControlSeams& seams);
Result<std::size_t> callOutboxCount(const ControlSeams& seams);

}  // namespace quorvel::control
