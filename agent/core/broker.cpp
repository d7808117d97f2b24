// The broker connection's I/O task.
//
// librabbitmq is not thread-safe and services heartbeats only inside its own calls, so a
// task that handles a request while owning the connection would miss heartbeats on any
// request longer than about 20 s. Instead one task owns the connection and loops:
//   1. send every queued publication and acknowledgement, in queue order;
//   2. unless the library already holds a frame or unread bytes, poll the socket and an
//      eventfd (written by publishers) for up to one second;
//   3. take whatever the socket brought with a non-blocking wait, which also sends and
//      checks heartbeats.
// Every library call holds connMutex_; the I/O task lets go of it only inside poll(). A
// publisher that finds the connection free sends its message itself (with whatever was
// queued before it); otherwise it queues the message and wakes the I/O task. Either way a
// reply queued before its acknowledgement is sent first. The direct send spares the I/O
// task one wake-up per reply; with bench/rpc_roundtrip_bench on an idle 2-core machine the
// agent's median round trip is 1.08 to 1.13 times that of a single-task echo consumer
// (about 0.25 ms), against 1.11 to 1.12 with every reply queued; under load the gap widens.
#include "agent/core/broker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "common/log.h"

namespace quorvel::core {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::connect(const AmqpEndpoint& endpoint) {
  auto connection = AmqpConnection::connect(endpoint);
  if (!connection) return tl::unexpected(connection.error());
  std::unique_ptr<Broker> broker(new Broker(std::move(*connection)));
  if (broker->wakeFd_ < 0) return fail("eventfd: cannot create");
  return broker;
}

Broker::Broker(AmqpConnection connection)
    : connection_(std::move(connection)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  loopBeat_.store(steadyMillis());
}

Broker::~Broker() {
  if (io_.joinable()) {
    io_.request_stop();
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    io_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status Broker::openChannel() { return connection_.openChannel(kChannel); }

Result<std::string> Broker::declareQueue(const std::string& name) {
  return connection_.declareQueue(kChannel, name, /*durable=*/false, /*autoDelete=*/true, /*exclusive=*/false);
}

Status Broker::declareExchange() {
  return connection_.declareExchange(kChannel, kEventExchange, "topic", /*durable=*/true, /*autoDelete=*/false);
}

Status Broker::consume(const std::string& queue) {
  auto tag = connection_.consume(kChannel, queue, /*noAck=*/false);
  if (!tag) return tl::unexpected(tag.error());
  channelOpen_ = true;
  io_ = std::jthread([this](std::stop_token stop) { ioLoop(std::move(stop)); });
  return {};
}

std::optional<Delivery> Broker::nextDelivery() {
  std::unique_lock lock(inMutex_);
  inReady_.wait(lock, [this] { return !inbox_.empty() || deliveriesEnded_; });
  if (inbox_.empty()) return std::nullopt;
  Delivery next = std::move(inbox_.front());
  inbox_.pop_front();
  return next;
}

void Broker::publishReply(const Delivery& request, std::string text) {
  Outgoing out;
  out.exchange = "";
  out.routingKey = request.replyTo;
  out.body = std::move(text);
  out.props.contentType = "text/plain";
  out.props.correlationId = request.correlationId;
  enqueue(std::move(out));
}

void Broker::publishEvent(std::string body) {
  Outgoing out;
  out.exchange = kEventExchange;
  out.routingKey = kEventRoutingKey;
  out.body = std::move(body);
  out.props.contentType = "text/plain";
  enqueue(std::move(out));
}

void Broker::acknowledge(const Delivery& request) {
  Outgoing out;
  out.isAck = true;
  out.deliveryTag = request.deliveryTag;
  enqueue(std::move(out));
}

void Broker::enqueue(Outgoing out) {
  {
    std::lock_guard lock(outMutex_);
    outbox_.push_back(std::move(out));
  }
  // Fast path: while the I/O task sits in poll() the connection is free, and the publisher
  // sends at once instead of waking it (one thread hand-over less per reply). Queue order is
  // kept because whoever holds the connection sends the whole outbox in order.
  if (!lost_.load() && connMutex_.try_lock()) {
    std::lock_guard conn(connMutex_, std::adopt_lock);
    drainLocked();
    return;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Broker::endDeliveries() {
  {
    std::lock_guard lock(inMutex_);
    deliveriesEnded_ = true;
  }
  inReady_.notify_all();
}

void Broker::markLost() {
  endDeliveries();
  {
    std::lock_guard lock(lostMutex_);
    lost_.store(true);
  }
  lostCv_.notify_all();
}

void Broker::waitLost(std::chrono::seconds stuckLimit) {
  std::unique_lock lock(lostMutex_);
  while (!lost_.load()) {
    lostCv_.wait_for(lock, std::chrono::seconds(1));
    // A library call that never returns (a publication to a peer that went silent) would
    // otherwise hide the loss for ever.
    if (steadyMillis() - loopBeat_.load() > std::chrono::milliseconds(stuckLimit).count()) return;
  }
}

void Broker::sendLocked(Outgoing& out) {
  if (out.isAck) {
    // The outcome of an acknowledgement is ignored; a dead socket shows up in the I/O task.
    if (channelOpen_) (void)connection_.ack(kChannel, out.deliveryTag);
    return;
  }
  Status sent = channelOpen_ ? connection_.publish(kChannel, out.exchange, out.routingKey, out.body, out.props)
                             : Status(fail("channel closed"));
  if (!sent) log::printf("[!] %s: %s", "Failed to publish a message", sent.error().text.c_str());
}

void Broker::drainLocked() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(outMutex_);
    batch.swap(outbox_);
  }
  for (Outgoing& out : batch) sendLocked(out);
}

void Broker::ioLoop(std::stop_token stop) {
  std::unique_lock conn(connMutex_);
  while (!stop.stop_requested()) {
    loopBeat_.store(steadyMillis());
    drainLocked();

    if (!connection_.hasBuffered()) {
      // The only wait without the connection: publishers may use it meanwhile.
      conn.unlock();
      pollfd fds[2] = {{connection_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(kPollInterval.count()));
      conn.lock();
      if (ready < 0 && errno != EINTR) {
        markLost();
        return;
      }
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        if (!(fds[0].revents & POLLIN)) continue;  // only the outbox: send it first
      }
    }

    auto event = connection_.wait(std::chrono::milliseconds(0));
    if (!event) {
      markLost();
      return;
    }
    if (auto* message = std::get_if<AmqpMessage>(&*event)) {
      Delivery delivery{std::move(message->body), std::move(message->props.replyTo),
                        std::move(message->props.correlationId), message->deliveryTag};
      {
        std::lock_guard lock(inMutex_);
        inbox_.push_back(std::move(delivery));
      }
      inReady_.notify_one();
    } else if (std::holds_alternative<ChannelClosed>(*event)) {
      // A channel-level error ends the request stream; the connection and the jobs go on.
      channelOpen_ = false;
      endDeliveries();
    } else if (std::holds_alternative<ConsumerCancelled>(*event)) {
      endDeliveries();
    }
  }
}

void watchConnection(Broker& broker) {
  broker.waitLost(std::chrono::seconds(25));
  log::printf("connection closed %s\n", "<nil>");
  exitProcess(1);
}

}  // namespace quorvel::core
