#include "tests/support/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel::testing {

LocalHttpServer::LocalHttpServer(Responder respond) : respond_(std::move(respond)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the local HTTP server");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LocalHttpServer::ok(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void LocalHttpServer::serve() {
  std::vector<int> held;  // connections left unanswered on purpose
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Request request;
    char buffer[4096];
    while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < 65536) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.head.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    const std::string response = respond_(request);
    if (response.empty()) {
      held.push_back(conn);
      continue;
    }
    std::string_view rest = response;
    while (!rest.empty()) {
      // A client that stops reading (a capped one) must not raise SIGPIPE in the test.
      const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(conn);
  }
  for (int fd : held) ::close(fd);
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace quorvel::testing
