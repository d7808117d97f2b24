/*
 * Answers HTTP requests on a loopback port with whatever a function supplied by the test returns,
 * and separately holds a port that refuses connections. The constructor opens the socket and a
 * stop pipe, then starts one thread, which handles connections strictly one after another: read
 * the head, read the body, ask the function, send, close. That function therefore runs on the
 * server's thread, not the test's. The destructor ends the thread through the pipe before it
 * closes the descriptors they share.
 */
#include "tests/support/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel::test {

LocalHttpServer::LocalHttpServer(Responder respond) : respond_(std::move(respond)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the kernel picks a free one, and getsockname reads it back
  // for `port_`.
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the local HTTP server");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  if (thread_.joinable()) {
    // The byte wakes the poll in serve(). Joining comes before the closing below, so the thread
    // never works on a closed descriptor number.
    char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

// The value of Content-Length in `head` (any letter case), or 0.
std::uint64_t contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break makes the name match only at the start of a header line. The whole
  // pattern is 17 characters long, hence the offset below; strtoull skips the blanks before the
  // number.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Moves what was read past the head into the body and reads the rest of an announced body.
void readBody(int conn, LocalHttpServer::Request& request, std::vector<char>& buffer) {
  const std::size_t end = request.head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // The head's reads may have run into the body. With "\r\n\r\n" at 100, the head is cut to 104
  // bytes and the rest becomes the start of the body.
  const std::uint64_t length = contentLength(request.head.substr(0, end + 2));
  std::string early = request.head.substr(end + 4);
  request.head.resize(end + 4);
  auto take = [&request](const char* data, std::size_t n) {
    request.bodyBytes += n;
    // `bodyBytes` counts everything received, while `body` keeps just the first kKeptBody bytes;
    // once it is full, `room` is 0.
    const std::size_t room = LocalHttpServer::kKeptBody - std::min(request.body.size(), LocalHttpServer::kKeptBody);
    request.body.append(data, std::min(n, room));
  };
  take(early.data(), early.size());
  // A client that closes early ends this too, leaving `bodyBytes` below the announced length.
  while (request.bodyBytes < length) {
    const ssize_t n = ::read(conn, buffer.data(), buffer.size());
    if (n <= 0) break;
    take(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LocalHttpServer::ok(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void LocalHttpServer::serve() {
  std::vector<int> held;  // connections left unanswered on purpose
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before accepting, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) break;
    const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Request request;
    std::vector<char> buffer(65536);
    while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < 65536) {
      const ssize_t n = ::read(conn, buffer.data(), buffer.size());
      if (n <= 0) break;
      request.head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    readBody(conn, request, buffer);
    // Counted before the answer is sent, so a client that has its response is already included.
    ++requests_;
    const std::string response = respond_(request);
    // An empty response means no answer at all: the connection stays open until the server stops,
    // and the client is left waiting.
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

// Bound but never listening, so connection attempts are refused, and while the object lives the
// kernel gives the port to nobody else.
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

}  // namespace quorvel::test
