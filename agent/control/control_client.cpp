// One request to the agent. The connect is bounded by SO_SNDTIMEO (a unix socket's connect waits
// while the server's listen queue is full), everything after it by poll() against the same
// deadline. The server's credentials are checked as well as it checks ours: an answer is only
// taken from a socket that root serves.
#include "agent/control/control_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/control/control_server.h"
#include "agent/control/socket_io.h"
#include "common/unique_fd.h"

namespace quorvel::control {
namespace {

tl::unexpected<AskFailure> failure(std::string text, bool notRunning = false) {
  return tl::unexpected(AskFailure{notRunning, std::move(text)});
}

// Rounds up, so a limit below a second does not read as zero: 1 ms gives "1 s", 1500 ms gives "2
// s".
std::string seconds(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000) + " s";
}

}  // namespace

tl::expected<Json, AskFailure> askAgent(const std::string& socketPath, const ControlRequest& request,
                                        std::chrono::milliseconds limit) {
  // Fixed once at the start, so sending and receiving share what the earlier steps left of the
  // limit instead of each getting it anew.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused as well, which leaves room for the terminating zero that
  // the cleared struct supplies.
  if (socketPath.size() >= sizeof address.sun_path) return failure("the socket path " + socketPath + " is too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

  // Connecting to a path that is no socket fails as if nobody served it: tell the two apart.
  struct stat st {};
  // lstat does not follow links, so a link at the path is refused below as no socket, even when it
  // points to one.
  if (::lstat(socketPath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return failure("the agent does not run (nothing serves " + socketPath + ")", true);
    }
    return failure("cannot look at " + socketPath + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return failure(socketPath + " is no socket; not asking it");

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failure(std::string("socket: ") + std::strerror(errno));
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // A zero SO_SNDTIMEO means no timeout at all, so a limit of 0 ms becomes 1 ms here.
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) timeout.tv_usec = 1000;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // The path was there a moment ago, but the agent may have removed it since (ENOENT), or a
    // socket file may remain with nobody listening (ECONNREFUSED). Both count as not running.
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
      return failure("the agent does not run (nothing serves " + socketPath + ")", true);
    }
    // A blocking connect that runs into SO_SNDTIMEO ends with EAGAIN on a unix socket; the agent
    // exists but is busy, so notRunning stays false.
    if (error == EAGAIN || error == EINPROGRESS || error == ETIMEDOUT) {
      return failure("the agent did not take the connection within " + seconds(limit));
    }
    return failure("cannot connect to " + socketPath + ": " + std::strerror(error));
  }
  const std::optional<Peer> peer = peerOf(fd.get());
  // Checked before anything is sent, so a process other than root's never sees the request.
  // Credentials that cannot be read are refused too, and the text then leaves out the uid.
  if (!peerAllowed(peer)) {
    return failure(socketPath + " is not served by root" +
                   (peer ? " (uid " + std::to_string(peer->uid) + ")" : std::string()) + "; not asking it");
  }
  // Only now, since a non-blocking connect would not wait for room in the listen queue. From here
  // on the deadline bounds the waiting, not the socket's own timeout.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return failure(std::string("fcntl: ") + std::strerror(errno));
  }

  const IoResult sent = sendAll(fd.get(), encodeRequest(request), deadline);
  if (sent == IoResult::kTimedOut) return failure("the agent did not take the request within " + seconds(limit));
  if (sent == IoResult::kFailed) return failure(std::string("cannot send the request: ") + std::strerror(errno));
  (void)::shutdown(fd.get(), SHUT_WR);

  std::string text;
  const IoResult got = receiveAll(fd.get(), text, kMaxResponseBytes, deadline);
  if (got == IoResult::kTimedOut) return failure("the agent did not answer within " + seconds(limit));
  if (got == IoResult::kFailed) {
    // An answer over kMaxResponseBytes arrives as kFailed with errno EMSGSIZE, so errno has to be
    // read before another call can change it.
    if (errno == EMSGSIZE) return failure("the agent's answer is longer than " + std::to_string(kMaxResponseBytes) + " bytes");
    return failure(std::string("cannot read the answer: ") + std::strerror(errno));
  }
  auto answer = decodeAnswer(text);
  // An error answer from the agent and one that cannot be decoded both end here, with notRunning
  // false.
  if (!answer) return failure(answer.error().text);
  return std::move(*answer);
}

}  // namespace quorvel::control
