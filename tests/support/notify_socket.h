// The service manager's side of the notify protocol: a datagram socket bound at a path (or,
// for a name that begins with "@", in the abstract namespace), to be named in NOTIFY_SOCKET,
// that collects what a program tells it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace quorvel::test {

class NotifySocket {
 public:
  // Binds a new socket at `path` (a stale file there is removed first) or under the abstract
  // name "@...". Throws on failure.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nothing when none came within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  bool abstract() const { return !path_.empty() && path_[0] == '@'; }

  std::string path_;
  UniqueFd fd_;
};

}  // namespace quorvel::test
