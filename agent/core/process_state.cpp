#include "agent/core/process_state.h"

namespace quorvel::core {

bool isServiceUp(ProcessRunner& runner, const std::string& name) {
  // pidof would take such a name as its own option.
  if (name.empty() || name.front() == '-') return false;
  for (const char* pidof : kPidofPaths) {
    auto outcome = runner.run(pidof, {name}, kPidofLimits);
    if (!outcome) continue;  // not installed there
    return outcome->succeeded();
  }
  return false;
}

}  // namespace quorvel::core
