// Whether a process runs, asked of pidof through the process runner. Both the alarm cycle's
// process watch and the command table's process-state row ask it, so it sits in the core
// below them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/process.h"

namespace quorvel::core {

// pidof answers at once; its output (pids) is not looked at.
inline constexpr ProcessLimits kPidofLimits{std::chrono::seconds(10), std::size_t{1} << 20};
// Where pidof is looked for, in this order (Debian ships it in /usr/bin).
inline constexpr const char* kPidofPaths[] = {"/usr/sbin/pidof", "/usr/bin/pidof", "/bin/pidof", "/sbin/pidof"};

// Whether pidof finds a process of this name. An empty name or one that begins with "-" is
// false without running anything; so is a pidof that cannot be started anywhere.
bool isServiceUp(ProcessRunner& runner, const std::string& name);

}  // namespace quorvel::core
