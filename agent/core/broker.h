// The agent's one broker connection and its one channel.
//
// Set-up (connect, channel, declarations, consumer) runs on the starting task. From
// consume() on, a single I/O task owns the connection: it reads deliveries into the
// delivery stream, services heartbeats, and carries out the publications and
// acknowledgements that other tasks queue with publishReply, publishEvent and acknowledge.
// Those calls never touch the library and never block on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/core/amqp.h"
#include "agent/core/publisher.h"
#include "common/result.h"

namespace quorvel::core {

inline constexpr uint16_t kChannel = 1;
inline constexpr const char* kEventExchange = "logs_topic";
inline constexpr const char* kEventRoutingKey = "alerts";

// One request taken from the request queue.
struct Delivery {
  std::string body;
  std::string replyTo;
  std::string correlationId;
  uint64_t deliveryTag = 0;
};

class Broker final : public EventPublisher {
 public:
  static Result<std::unique_ptr<Broker>> connect(const AmqpEndpoint& endpoint);
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Set-up steps, called in this order from the starting task.
  Status openChannel();
  Result<std::string> declareQueue(const std::string& name);  // non-durable, auto-delete
  Status declareExchange();                                   // `logs_topic`, durable topic
  // Registers the consumer (explicit acknowledgement) and starts the I/O task.
  Status consume(const std::string& queue);

  // The delivery stream: blocks for the next request; empty once the stream has ended
  // (channel or connection closed).
  std::optional<Delivery> nextDelivery();

  // Safe from any task. Failures are logged by the I/O task; the message is lost.
  void publishReply(const Delivery& request, std::string text);
  void publishEvent(std::string body) override;
  void acknowledge(const Delivery& request);

  // Blocks until the connection is gone, or the I/O task has been stuck in one library
  // call for longer than `stuckLimit`. Used by watchConnection.
  void waitLost(std::chrono::seconds stuckLimit);

 private:
  struct Outgoing {
    bool isAck = false;
    uint64_t deliveryTag = 0;
    std::string exchange;
    std::string routingKey;
    std::string body;
    MessageProps props;
  };

  explicit Broker(AmqpConnection connection);
  void enqueue(Outgoing out);
  void sendLocked(Outgoing& out);  // connMutex_ held
  void drainLocked();              // connMutex_ held
  void ioLoop(std::stop_token stop);
  void endDeliveries();
  void markLost();

  // The library is not thread-safe: every call on connection_ holds connMutex_. The I/O task
  // holds it except while it waits in poll().
  std::mutex connMutex_;
  AmqpConnection connection_;
  int wakeFd_ = -1;  // eventfd: "the outbox has something"

  std::mutex outMutex_;
  std::deque<Outgoing> outbox_;

  std::mutex inMutex_;
  std::condition_variable inReady_;
  std::deque<Delivery> inbox_;
  bool deliveriesEnded_ = false;

  std::mutex lostMutex_;
  std::condition_variable lostCv_;
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> loopBeat_{0};  // steady-clock ms of the I/O task's last iteration

  bool channelOpen_ = false;  // guarded by connMutex_ once the I/O task runs
  std::jthread io_;
};

// Waits for the loss of the connection, then logs "connection closed <nil>" and ends the
// process with status 1. There is no reconnection: the service manager restarts us.
[[noreturn]] void watchConnection(Broker& broker);

}  // namespace quorvel::core
