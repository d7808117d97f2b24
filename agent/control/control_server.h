// The control socket: a unix stream socket in a root-only directory, served on a thread of its
// own, one connection at a time. Each connection carries one request line and gets one answer
// (protocol.h); a caller that is not root gets a refusal and nothing else.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/control/control_handler.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::control {

// The caller on the other end of a connection, as the kernel vouches for it (SO_PEERCRED).
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Pure: whether the control socket serves this caller: only root does (uid 0; a root group
// alone is not enough), and a caller whose credentials could not be read is refused.
bool peerAllowed(const std::optional<Peer>& peer);
// The kernel's credentials of the other end of a connected unix socket.
std::optional<Peer> peerOf(int fd);

// The answer a refused caller gets.
inline constexpr const char* kRootOnly = "only root may use the control socket";

// Makes the listening socket `dir`/`name`, safely: `dir` is created with mode 0700 when missing;
// an existing one must be a directory of this process's user and not a link, and loses any
// access for group and others. A socket left at `name` by an agent that ended is removed; a
// socket that some process still serves, and anything that is no socket (a link, a file), is
// left alone and the error side. The new socket has mode 0600.
Result<UniqueFd> listenOn(const std::string& dir, const std::string& name);

class ControlServer {
 public:
  // listenOn, then a thread that serves `handler` until the server goes away.
  static Result<std::unique_ptr<ControlServer>> start(const std::string& dir, const std::string& name,
                                                      ControlHandler& handler,
                                                      std::chrono::milliseconds requestLimit = kRequestTimeLimit);
  // Stops the thread (a request being answered is finished first) and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  ControlServer(UniqueFd listener, UniqueFd wake, std::string path, ControlHandler& handler,
                std::chrono::milliseconds requestLimit);
  void serve(std::stop_token stop);
  void answer(UniqueFd connection);

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd: written when the thread is to stop
  const std::string path_;
  ControlHandler& handler_;
  const std::chrono::milliseconds requestLimit_;
  dev_t device_ = 0;  // the socket file made, so that only it is removed at the end
  ino_t inode_ = 0;
  std::jthread thread_;
};

// Serves one accepted connection: checks the peer, reads one request within `limit`, answers
// it through `handler` and writes the answer within `limit`. The connection is closed after.
void answerConnection(int fd, ControlHandler& handler, std::chrono::milliseconds limit);

}  // namespace quorvel::control
