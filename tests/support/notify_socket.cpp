/*
 * Binds a Unix datagram socket on construction; receive() then waits with poll() and takes one
 * datagram per call.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quorvel::test {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, the longest path accepted is
  // 107 bytes.
  if (path_.size() >= sizeof(address.sun_path)) throw std::invalid_argument("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  socklen_t length = sizeof(address);
  if (abstract()) {
    address.sun_path[0] = '\0';
    // An abstract name is every byte up to this length, so trailing zeros would change it: "@ab"
    // counts 3 bytes, the "@" having become NUL.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  } else {
    ::unlink(path_.c_str());
  }
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + path_);
  }
}

NotifySocket::~NotifySocket() {
  if (!abstract()) ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // An interrupted or failed poll() ends here as well, just like a timeout.
  if (ready <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
  if (n < 0) return std::nullopt;
  // The explicit length keeps embedded NULs, and an empty datagram gives an empty string, not
  // nullopt.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace quorvel::test
