// A TLS server on one address, in the test process, for the tests of how the agent reaches its
// broker. It takes the TLS handshake with a certificate of its own (any client certificate is
// accepted, none is asked for), then either
//   - stays silent: reads and drops whatever comes and never writes, as a hung broker node
//     behind a live TLS terminator would; or
//   - relays to the test broker over a TLS connection of its own (with the harness's client
//     certificate), so that the agent meets a working broker that shows this certificate.
//
//   TlsListener silent("127.0.1.9", 5671, env.serverCert, env.serverKey);
//   TlsListener relay("127.0.1.10", 0, env.ipServerCert, env.ipServerKey,
//                     TlsListener::Upstream{"127.0.0.1", env.brokerPort, "localhost", env.ca,
//                                           env.clientCert, env.clientKey});
//   ASSERT_EQ(relay.error(), "");
//   agent.setBrokerSettings(env.brokerSettings("127.0.1.10:" + std::to_string(relay.port())));
//
// Each connection is served by a task of its own, at most kMaxConnections in a listener's life;
// the destructor ends them all.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvel::test {

class TlsListener {
 public:
  static constexpr int kMaxConnections = 64;

  // Where a relay passes the connection on, and how it proves itself there.
  struct Upstream {
    std::string address;  // numeric
    int port = 0;
    std::string name;  // the name the upstream's certificate must carry
    std::string ca;
    std::string cert;
    std::string key;
  };

  // Listens on address:port (port 0: a free one). Silent without `upstream`.
  TlsListener(const std::string& address, int port, const std::string& certFile, const std::string& keyFile,
              std::optional<Upstream> upstream = std::nullopt);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Empty when it listens; else why not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // TLS handshakes completed with clients so far.
  int handshakes() const { return handshakes_.load(); }

 private:
  void acceptLoop();
  void serve(UniqueFd client);
  bool waitFor(int fd, short events) const;  // false once the listener stops

  std::optional<Upstream> upstream_;
  SSL_CTX* serverCtx_ = nullptr;
  SSL_CTX* clientCtx_ = nullptr;
  UniqueFd listen_;
  UniqueFd stop_;  // eventfd, written once at the end and never read: every waiter wakes
  std::string error_;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::mutex tasksMutex_;
  std::vector<std::thread> tasks_;
  std::thread acceptor_;
};

}  // namespace quorvel::test
