// Figures of the calling process from /proc/self/status.
#pragma once

namespace quorvel::test {

// The value of a line such as "VmRSS:" or "VmHWM:", in KiB; -1 when the line is missing.
long statusKiB(const char* field);

}  // namespace quorvel::test
