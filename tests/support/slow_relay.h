// A TCP relay on 127.0.0.1 that puts a slow link, or a peer that freezes, between a program and
// a server on loopback. It lives in the test process, so other suites that share the network
// namespace keep their fast loopback.
//
//   SlowRelay relay(env.brokerPort, 32 * 1024);   // client-to-server bytes per second
//   agent.setBrokerSettings(env.brokerSettings("localhost:" + std::to_string(relay.port())));
//   ASSERT_TRUE(relay.waitForwarded(relay.forwarded() + 65536, 20s));
//   relay.freeze();   // from now on no byte moves either way, as with a SIGSTOPped server
//
// The link looks like a narrow WAN path to the client: the relay advertises a small segment
// size and a small receive window, so the client's kernel cannot soak up much of a large
// write and the client's send really takes as long as the rate says. Server-to-client bytes
// are not throttled. Connections are served one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/unique_fd.h"

namespace quorvel::test {

class SlowRelay {
 public:
  SlowRelay(int upstreamPort, size_t bytesPerSecond);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  int port() const { return port_; }
  // Client-to-server bytes handed to the server so far.
  uint64_t forwarded() const { return forwarded_.load(); }
  // Waits until forwarded() reaches `bytes`; false on timeout.
  bool waitForwarded(uint64_t bytes, std::chrono::milliseconds timeout) const;
  // Stops moving bytes in both directions for good; the sockets stay open.
  void freeze();

 private:
  void run();
  void relay(int client, int server);
  bool stopping() const;

  int upstreamPort_;
  size_t rate_;
  UniqueFd listen_;
  UniqueFd wake_;  // eventfd: stop or freeze
  int port_ = 0;
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::test
