// The agent's one broker connection and its one channel.
//
// Set-up (connect, channel, declarations, consumer) runs on the starting task. From
// consume() on, a single I/O task reads deliveries into the delivery stream and services
// heartbeats. Other tasks hand publications and acknowledgements over with publishReply,
// publishEvent and acknowledge, which queue them. A caller that finds the connection free (as
// it is while the I/O task waits in poll) sends the whole queue itself, on its own thread and
// for as long as the network takes; otherwise it wakes the I/O task, which sends it. No caller
// waits for another to let go of the connection.
//
// Events go through the durable outbox (outbox.h): publishEvent writes the event there and
// returns; once publishOutbox() was called, whoever holds the connection publishes the waiting
// events in the order raised on a channel of their own in confirm mode, and each leaves the
// outbox when the broker confirms it. Replies stay on the request channel, unconfirmed.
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

#include "agent/core/outbox.h"
#include "agent/core/publisher.h"
#include "amqp/connection.h"
#include "common/result.h"

namespace quorvel::core {

inline constexpr uint16_t kChannel = 1;  // the channel of set-up; kChannel + 1 after a refused exchange
inline constexpr const char* kEventExchange = "logs_topic";
inline constexpr const char* kEventRoutingKey = "alerts";

// One request taken from the request queue.
struct Delivery {
  std::string body;
  std::string replyTo;
  std::string correlationId;
  std::string userId;  // the publisher's account as the broker vouches for it; empty: none given
  uint64_t deliveryTag = 0;
  // Set when the broker dead-lettered it into our queue: the queue it came from as the headers
  // name it ("" when they name none); see amqp::deadLetterOrigin.
  std::optional<std::string> deadLetteredFrom;
};

class Broker final : public EventPublisher {
 public:
  // How the broker link ended, as the connection watcher reports it.
  struct Ending {
    bool connectionLost = true;  // false: the connection is up but no request can reach us
    std::string reason;          // what happened, for the log
  };

  // `userId` goes into every reply and event (the broker checks it is endpoint.user); empty:
  // they carry none. Events are kept in `outbox` until the broker confirms them.
  static Result<std::unique_ptr<Broker>> connect(const amqp::AmqpEndpoint& endpoint, Outbox& outbox,
                                                 std::string userId = {});
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Set-up steps, called in this order from the starting task.
  Status openChannel();
  Result<std::string> declareQueue(const std::string& name);  // non-durable, auto-delete
  // `logs_topic`, durable topic. An account without the configure right on it gets 403,
  // which closes the channel: then a fresh channel checks that the exchange exists, and the
  // steps after this one use that channel (the queue declared before stays). Then the event
  // channel (the next number) is opened and put in confirm mode.
  Status declareExchange();
  // Registers the consumer (explicit acknowledgement) and starts the I/O task.
  Status consume(const std::string& queue);

  // The delivery stream: blocks for the next request; empty once the stream has ended
  // (channel closed, consumer cancelled or connection lost).
  std::optional<Delivery> nextDelivery();

  // Safe from any task. Failures are logged; the message is lost.
  void publishReply(const Delivery& request, std::string text);
  // EventPublisher: the event is in the outbox (on disk) when this returns; it goes out once
  // publishOutbox() was called, after every event raised before it.
  void publishEvent(std::string body) override;
  void acknowledge(const Delivery& request);
  // Once the agent is ready: from now on the outbox is published, its oldest event first.
  void publishOutbox();

  // Blocks until the connection is lost (closed, heartbeats missed, or a send that the broker
  // stops acknowledging) or the delivery stream ends. Sleeps on the broker's own signal; only
  // while a publication is on its way does it look at the socket's progress now and then.
  Ending waitEnd();

 private:
  struct Outgoing {
    bool isAck = false;
    uint64_t deliveryTag = 0;
    std::string exchange;
    std::string routingKey;
    std::string body;
    amqp::MessageProps props;
  };
  using SteadyClock = std::chrono::steady_clock;

  // An event published on the event channel and not confirmed yet.
  struct InFlight {
    uint64_t deliveryTag;  // its number on the event channel
    uint64_t id;           // its outbox id
  };

  Broker(amqp::AmqpConnection connection, Outbox& outbox, std::string userId);
  void enqueue(Outgoing out);
  void kick();  // sends what waits now if the connection is free, else wakes the I/O task
  void sendLocked(Outgoing& out);  // connMutex_ held
  void drainLocked();              // connMutex_ held
  // Event publication; all hold connMutex_.
  void sendEventsLocked();
  void confirmedLocked(uint64_t deliveryTag, bool multiple, bool acked);
  void eventChannelClosedLocked(const std::string& reason);
  void retryEventsLocked(SteadyClock::time_point now);  // after a nack or a closed event channel
  void backOffLocked();
  void ioLoop(std::stop_token stop);
  Status openEventChannel();  // set-up: the channel after channel_, in confirm mode
  void endDeliveries();
  void finish(Ending ending);
  void markLost(std::string reason);
  void streamEnded(std::string reason);
  void watchSends();  // tells waitEnd that data is on its way to the broker

  // The library is not thread-safe: every call on connection_ holds connMutex_. The I/O task
  // holds it except while it waits in poll().
  std::mutex connMutex_;
  amqp::AmqpConnection connection_;
  uint16_t channel_ = kChannel;       // set before the I/O task starts, then fixed
  const std::string userId_;          // user_id of replies and events; empty: none
  const int socketFd_;                // the connection's socket, for kernel figures
  int wakeFd_ = -1;                   // eventfd: "something waits to be sent"
  SteadyClock::time_point lastSent_;  // guarded by connMutex_: last frame we sent
  std::atomic<bool> sending_{false};  // a publication is inside the library

  std::mutex outMutex_;
  std::deque<Outgoing> outgoing_;  // replies and acknowledgements, in order

  std::mutex inMutex_;
  std::condition_variable inReady_;
  std::deque<Delivery> inbox_;
  bool deliveriesEnded_ = false;

  std::mutex endMutex_;
  std::condition_variable endCv_;
  std::optional<Ending> ending_;          // guarded by endMutex_
  bool watchingSends_ = false;            // guarded by endMutex_
  std::atomic<bool> sendsWatched_{false};  // lock-free copy of watchingSends_ for senders
  std::atomic<bool> lost_{false};

  bool channelOpen_ = false;  // guarded by connMutex_ once the I/O task runs

  // Events. The outbox guards itself; the rest is guarded by connMutex_.
  Outbox& outbox_;
  std::atomic<bool> eventsReleased_{false};   // publishOutbox() was called
  uint16_t eventChannel_ = kChannel + 1;      // the channel in confirm mode
  bool eventChannelOpen_ = false;
  uint64_t nextDeliveryTag_ = 1;              // of the next publication on the event channel
  uint64_t lastSentId_ = 0;                   // outbox id of the last event published
  std::deque<InFlight> inFlight_;             // in delivery tag order
  std::optional<SteadyClock::time_point> retryAt_;  // events wait until then (a nack, a closed channel)
  std::chrono::seconds backOff_;                   // the wait before the next retry

  std::jthread io_;
};

}  // namespace quorvel::core
