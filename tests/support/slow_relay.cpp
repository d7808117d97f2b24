#include "tests/support/slow_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quorvel::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kReceiveBuffer = 16 * 1024;  // the client's window: what its kernel may push ahead
constexpr int kSegmentSize = 1400;         // what a WAN path carries, instead of loopback's 64 KiB
constexpr size_t kUpChunk = 4096;          // most client bytes the relay holds at a time

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void drainEventfd(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

SlowRelay::SlowRelay(int upstreamPort, size_t bytesPerSecond)
    : upstreamPort_(upstreamPort),
      rate_(std::max<size_t>(bytesPerSecond, 1)),
      listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A failed setup doesn't throw: port() stays 0 and no thread is started, which is how a caller
  // can tell.
  if (listen_.get() < 0 || wake_.get() < 0) return;
  // Both are inherited by accepted sockets and must be set before the handshake.
  int rcv = kReceiveBuffer;
  int mss = kSegmentSize;
  ::setsockopt(listen_.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(listen_.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_.get(), 4) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

SlowRelay::~SlowRelay() {
  stop_.store(true);
  // The eventfd keeps its count until it is drained, so a wake-up written while the thread is
  // between two polls isn't lost.
  uint64_t one = 1;
  if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool SlowRelay::waitForwarded(uint64_t bytes, std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  while (forwarded() < bytes) {
    if (SteadyClock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
  return true;
}

void SlowRelay::freeze() {
  frozen_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool SlowRelay::stopping() const { return stop_.load(); }

void SlowRelay::run() {
  while (!stopping()) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // poll() ignores negative descriptors, so a pending connection can't make this loop spin.
    if (frozen_.load()) fds[0].fd = -1;  // a frozen server accepts nothing either
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) drainEventfd(wake_.get());
    if (stopping() || frozen_.load() || !(fds[0].revents & POLLIN)) continue;

    UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) continue;
    // This socket starts out blocking so that connect() finishes or fails right here; relay()
    // needs it non-blocking, hence the switch afterwards.
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in upstream = loopback(upstreamPort_);
    if (server.get() < 0 || ::connect(server.get(), reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
      continue;  // the client sees its connection closed
    }
    ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    relay(client.get(), server.get());
  }
}

// Moves bytes both ways until either side closes, the relay stops, or it freezes (then it
// keeps both sockets open and silent until it stops). Client bytes are read only as fast as a
// token bucket of rate_ bytes per second allows, at most a tenth of a second's worth at once.
void SlowRelay::relay(int client, int server) {
  std::vector<char> up(kUpChunk);
  size_t upLength = 0;
  size_t upSent = 0;
  std::vector<char> down(64 * 1024);
  size_t downLength = 0;
  size_t downSent = 0;
  const double burst = std::max(static_cast<double>(rate_) / 10, 1.0);
  const double minRead = std::min(burst, 1024.0);
  double allowance = 0;
  SteadyClock::time_point last = SteadyClock::now();

  while (!stopping()) {
    if (frozen_.load()) {
      while (!stopping()) {
        pollfd wake{wake_.get(), POLLIN, 0};
        ::poll(&wake, 1, -1);
        drainEventfd(wake_.get());
      }
      return;
    }
    SteadyClock::time_point now = SteadyClock::now();
    allowance = std::min(burst, allowance + std::chrono::duration<double>(now - last).count() * rate_);
    last = now;

    const bool wantUp = upLength == 0 && allowance >= minRead;
    pollfd fds[3] = {
        {wake_.get(), POLLIN, 0},
        {client, static_cast<short>((wantUp ? POLLIN : 0) | (downSent < downLength ? POLLOUT : 0)), 0},
        {server, static_cast<short>((upSent < upLength ? POLLOUT : 0) | (downLength == 0 ? POLLIN : 0)), 0},
    };
    int timeout = -1;
    if (upLength == 0 && !wantUp) timeout = static_cast<int>((minRead - allowance) * 1000 / rate_) + 1;
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      drainEventfd(wake_.get());
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR) && wantUp) {
      size_t want = std::min(up.size(), static_cast<size_t>(allowance));
      ssize_t n = ::recv(client, up.data(), want, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0) {
        upLength = static_cast<size_t>(n);
        upSent = 0;
        allowance -= static_cast<double>(n);
      }
    }
    if (upSent < upLength) {
      ssize_t n = ::send(server, up.data() + upSent, upLength - upSent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) {
        upSent += static_cast<size_t>(n);
        forwarded_.fetch_add(static_cast<uint64_t>(n));
        if (upSent == upLength) upLength = upSent = 0;
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR) && downLength == 0) {
      ssize_t n = ::recv(server, down.data(), down.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0) {
        downLength = static_cast<size_t>(n);
        downSent = 0;
      }
    }
    if (downSent < downLength) {
      ssize_t n = ::send(client, down.data() + downSent, downLength - downSent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) {
        downSent += static_cast<size_t>(n);
        if (downSent == downLength) downLength = downSent = 0;
      }
    }
  }
}

}  // namespace quorvel::test
