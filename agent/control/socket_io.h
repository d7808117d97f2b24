// Bounded I/O on a non-blocking socket, shared by the control server and its client: every wait
// ends at a deadline of monotonic time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::control {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoResult { kDone, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes. kFailed
// carries errno.
IoResult waitReady(int fd, short events, Deadline deadline);

// Sends all of `data` (MSG_NOSIGNAL: a peer gone is an error, not a signal) before the deadline.
IoResult sendAll(int fd, std::string_view data, Deadline deadline);

// Reads until end of input, more than `cap` bytes (kFailed, errno EMSGSIZE) or the deadline.
IoResult receiveAll(int fd, std::string& out, std::size_t cap, Deadline deadline);

}  // namespace quorvel::control
