/*
 * Moves bytes over a non-blocking socket within a deadline. Sending and receiving both try the
 * call first and turn to waitReady only when the socket would block, then try again. An
 * interrupted call is repeated, and a wait that fails or times out ends the transfer with that
 * result.
 */
#include "agent/control/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::control {

IoResult waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return IoResult::kTimedOut;
    pollfd p{fd, events, 0};
    // The milliseconds left were rounded down, so one is added to avoid waking just early: 2.7 ms
    // left polls for 3. Longer waits run in slices of a minute.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::kFailed;
    }
    if (n > 0) return IoResult::kDone;  // ready, or an error or hang-up that the next call reports
  }
}

IoResult sendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kFailed;
    if (IoResult ready = waitReady(fd, POLLOUT, deadline); ready != IoResult::kDone) return ready;
  }
  return IoResult::kDone;
}

IoResult receiveAll(int fd, std::string& out, std::size_t cap, Deadline deadline) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return IoResult::kDone;
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      // Exactly `cap` bytes pass; beyond that, `out` keeps what was read.
      if (out.size() > cap) {
        errno = EMSGSIZE;
        return IoResult::kFailed;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kFailed;
    if (IoResult ready = waitReady(fd, POLLIN, deadline); ready != IoResult::kDone) return ready;
  }
}

}  // namespace quorvel::control
