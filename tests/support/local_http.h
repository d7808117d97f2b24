// A tiny HTTP server on 127.0.0.1 for tests of HTTP clients, and a port that refuses
// connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::test {

// Answers every connection with what `respond` makes of the request (a whole raw HTTP
// response; empty: keep the connection open without answering until the server stops).
class LocalHttpServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;  // the first kKeptBody bytes of a body announced by Content-Length
    std::uint64_t bodyBytes = 0;  // bytes of the body received, kept or not
  };
  static constexpr std::size_t kKeptBody = 1 << 20;
  using Responder = std::function<std::string(const Request&)>;

  explicit LocalHttpServer(Responder respond);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "127.0.0.1:<port>", the form of an entry of the echo-service list.
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return "http://" + hostPort() + path; }
  int requests() const { return requests_.load(); }

  // A whole response with this body and status.
  static std::string ok(const std::string& body, int status = 200);

 private:
  void serve();

  Responder respond_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A bound TCP port on 127.0.0.1 that does not listen: connections to it are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::test
