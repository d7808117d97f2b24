#include "tests/support/tls_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace quorvel::test {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A socket address for numeric `address` and `port`; family AF_UNSPEC when it is not one.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

SocketAddress socketAddress(const std::string& address, int port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof *v4;
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof *v6;
    out.family = AF_INET6;
  }
  return out;
}

std::string sslError(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

TlsListener::TlsListener(const std::string& address, int port, const std::string& certFile,
                         const std::string& keyFile, std::optional<Upstream> upstream)
    : upstream_(std::move(upstream)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  serverCtx_ = SSL_CTX_new(TLS_server_method());
  if (serverCtx_ == nullptr || SSL_CTX_use_certificate_chain_file(serverCtx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(serverCtx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = sslError(("server certificate " + certFile).c_str());
    return;
  }
  if (upstream_) {
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    if (clientCtx_ == nullptr || SSL_CTX_load_verify_locations(clientCtx_, upstream_->ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(clientCtx_, upstream_->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(clientCtx_, upstream_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = sslError("upstream certificates");
      return;
    }
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_PEER, nullptr);
  }
  SocketAddress where = socketAddress(address, port);
  if (where.family == AF_UNSPEC) {
    error_ = "not a numeric address: " + address;
    return;
  }
  if (stop_.get() < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  listen_ = UniqueFd(::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  if (listen_.get() < 0 || ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&where.storage), where.length) != 0 ||
      ::listen(listen_.get(), 16) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&where.storage), &where.length) != 0) {
    error_ = "listen on " + address + ": " + std::strerror(errno);
    return;
  }
  port_ = ntohs(where.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&where.storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&where.storage)->sin6_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsListener::~TlsListener() {
  uint64_t one = 1;
  if (stop_.get() >= 0) (void)!::write(stop_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& task : tasks_) task.join();
  SSL_CTX_free(clientCtx_);
  SSL_CTX_free(serverCtx_);
}

bool TlsListener::waitFor(int fd, short events) const {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void TlsListener::acceptLoop() {
  int accepted = 0;
  while (accepted < kMaxConnections && waitFor(listen_.get(), POLLIN)) {
    UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) continue;
    ++accepted;
    std::lock_guard lock(tasksMutex_);
    tasks_.emplace_back([this, fd = client.release()] { serve(UniqueFd(fd)); });
  }
}

void TlsListener::serve(UniqueFd client) {
  // A peer that goes away makes a write fail with EPIPE rather than end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // Retries the last call on `ssl` once its socket is ready as the call asks; false when it
  // failed for good or the listener stops.
  auto retry = [this](SSL* ssl, int fd, int result) {
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_READ:
        return waitFor(fd, POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return waitFor(fd, POLLOUT);
      default:
        return false;
    }
  };

  SslPtr front(SSL_new(serverCtx_));
  if (front == nullptr || SSL_set_fd(front.get(), client.get()) != 1) return;
  for (int r; (r = SSL_accept(front.get())) != 1;) {
    if (!retry(front.get(), client.get(), r)) return;
  }
  handshakes_.fetch_add(1);

  char buffer[16384];
  if (!upstream_) {
    for (;;) {
      int n = SSL_read(front.get(), buffer, sizeof buffer);
      if (n <= 0 && !retry(front.get(), client.get(), n)) return;
    }
  }

  SocketAddress where = socketAddress(upstream_->address, upstream_->port);
  UniqueFd server(::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return;
  if (::connect(server.get(), reinterpret_cast<sockaddr*>(&where.storage), where.length) != 0) {
    if (errno != EINPROGRESS || !waitFor(server.get(), POLLOUT)) return;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(server.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) return;
  }
  SslPtr back(SSL_new(clientCtx_));
  if (back == nullptr || SSL_set_fd(back.get(), server.get()) != 1 ||
      SSL_set1_host(back.get(), upstream_->name.c_str()) != 1) {
    return;
  }
  for (int r; (r = SSL_connect(back.get())) != 1;) {
    if (!retry(back.get(), server.get(), r)) return;
  }

  // Moves everything `from` has ready to `to`; false once either side is done.
  auto pass = [&](SSL* from, SSL* to, int toFd, bool& moved) {
    for (;;) {
      int n = SSL_read(from, buffer, sizeof buffer);
      if (n <= 0) return SSL_get_error(from, n) == SSL_ERROR_WANT_READ;
      moved = true;
      for (int done = 0; done < n;) {
        int w = SSL_write(to, buffer + done, n - done);
        if (w > 0) {
          done += w;
        } else if (!retry(to, toFd, w)) {
          return false;
        }
      }
    }
  };
  for (;;) {
    bool moved = false;
    if (!pass(front.get(), back.get(), server.get(), moved) || !pass(back.get(), front.get(), client.get(), moved)) {
      return;
    }
    if (moved) continue;
    pollfd fds[3] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
  }
}

}  // namespace quorvel::test
