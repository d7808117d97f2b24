// The broker connection's I/O task and its watcher.
//
// librabbitmq is not thread-safe and services heartbeats only inside its own calls, so a
// task that handles a request while owning the connection would miss heartbeats on any
// request longer than about 20 s. Instead one task owns the connection and loops:
//   1. send every queued publication and acknowledgement, in queue order;
//   2. unless the library already holds a frame or unread bytes, poll the socket and an
//      eventfd (written by publishers) until the next heartbeat duty;
//   3. take whatever the socket brought with a non-blocking wait.
// Every library call holds connMutex_; the I/O task lets go of it only inside poll(). A
// publisher that finds the connection free sends its message itself (with whatever was
// queued before it); otherwise it queues the message and wakes the I/O task. Either way a
// reply queued before its acknowledgement is sent first. The direct send spares the I/O
// task one wake-up per reply; with bench/rpc_roundtrip_bench on an idle 2-core machine the
// agent's median round trip is 1.08 to 1.13 times that of a single-task echo consumer
// (about 0.25 ms), against 1.11 to 1.12 with every reply queued; under load the gap widens.
//
// Idle, nothing wakes on a timer of its own. The broker sends a heartbeat every half
// interval (5 s); the I/O task sends ours on the same wake-up once 40 % of the interval has
// passed since our last frame, and otherwise sleeps until our heartbeat falls due or the
// broker has been silent for two intervals (then the connection is lost). The watcher sleeps
// on the broker's end signal.
//
// A publication can hold the library for as long as the link needs: 80 MB at 20 Mbit/s is
// 32 s in one call, and that is progress, not loss. What tells a frozen broker from a slow
// link is whether the kernel gets our bytes acknowledged: while a publication is on its way
// the watcher reads the socket's acknowledged byte count (TCP_INFO) every 2 s and declares
// the connection lost when data waits but nothing was acknowledged for 20 s. TCP_USER_TIMEOUT
// (25 s) does the same inside newer kernels; the watcher covers the older ones.
//
// Events never go out on the request channel: the broker numbers every publication on a
// channel in confirm mode, and a reply there would cost a confirmation frame and its
// bookkeeping for nothing. They go out on a channel of their own, at most kConfirmWindow
// unconfirmed at a time (a restart with a full outbox sends 10,000 without holding the
// connection from replies for long), always in outbox order. A basic.ack removes them from the
// outbox. A basic.nack (or the broker closing the event channel) keeps them: event publication
// pauses, then after a back-off of 30 s (doubling up to 10 min while it goes on) everything
// still waiting is sent again in order, on a channel opened afresh if need be. A confirmation
// lost with the connection leaves its event in the outbox, and the next start sends it again.
// Those are the two ways an event can reach the service twice: a lost confirmation, and a
// nack for one queue of several when another had taken the event. Every copy carries the body
// as raised and the properties of every event (content type text/plain, and user_id as this
// run's settings have it: the broker refuses a user_id other than the account's own).

#include "agent/core/broker.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <variant>

#include "common/log.h"

namespace quorvel::core {
namespace {

constexpr auto kStallLimit = std::chrono::seconds(20);  // data waiting, nothing acknowledged
constexpr auto kStallCheck = std::chrono::seconds(2);   // how often the watcher looks meanwhile
constexpr std::size_t kConfirmWindow = 256;              // events published and not yet confirmed
constexpr auto kFirstBackOff = std::chrono::seconds(30);  // after a refusal, before sending again
constexpr auto kLastBackOff = std::chrono::seconds(600);   // each refusal in a row doubles it up to this

// What the kernel tells about our sending. A change of either field is progress: kernels
// before 4.2 do not count acknowledged bytes, and there the send queue only stays exactly
// the same while nothing moves.
struct SocketProgress {
  uint64_t acked = 0;    // bytes the peer has acknowledged since the connection began
  uint32_t waiting = 0;  // bytes in the send queue: unsent or not yet acknowledged

  bool operator==(const SocketProgress&) const = default;
};

SocketProgress socketProgress(int fd) {
  SocketProgress progress;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    progress.acked = info.tcpi_bytes_acked;
  }
  int waiting = 0;
  if (::ioctl(fd, SIOCOUTQ, &waiting) == 0 && waiting > 0) progress.waiting = static_cast<uint32_t>(waiting);
  return progress;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int pollTimeout(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::connect(const amqp::AmqpEndpoint& endpoint, Outbox& outbox,
                                                std::string userId) {
  auto connection = amqp::AmqpConnection::connect(endpoint, [](const std::string& address, const std::string& why) {
    log::line(" [!] Broker address " + address + ": " + why + "; trying the next");
  });
  if (!connection) return tl::unexpected(connection.error());
  std::unique_ptr<Broker> broker(new Broker(std::move(*connection), outbox, std::move(userId)));
  if (broker->wakeFd_ < 0) return fail("eventfd: cannot create");
  return broker;
}

Broker::Broker(amqp::AmqpConnection connection, Outbox& outbox, std::string userId)
    : connection_(std::move(connection)),
      userId_(std::move(userId)),
      socketFd_(connection_.fd()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lastSent_(SteadyClock::now()),
      outbox_(outbox),
      backOff_(kFirstBackOff) {}

Broker::~Broker() {
  if (io_.joinable()) {
    io_.request_stop();
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    io_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status Broker::openChannel() { return connection_.openChannel(channel_); }

Result<std::string> Broker::declareQueue(const std::string& name) {
  return connection_.declareQueue(channel_, name, /*durable=*/false, /*autoDelete=*/true, /*exclusive=*/false);
}

Status Broker::declareExchange() {
  Status declared =
      connection_.declareExchange(channel_, kEventExchange, "topic", /*durable=*/true, /*autoDelete=*/false);
  if (declared) return openEventChannel();
  if (declared.error().code != amqp::kAccessRefused) return declared;
  // A host account may publish on the exchange without being allowed to declare it. The
  // broker's reason names our account, which stays out of the log.
  log::line(std::string(" [*] No right to declare ") + kEventExchange + " (access refused); using it as it is");
  channel_ = kChannel + 1;
  if (Status opened = connection_.openChannel(channel_); !opened) return opened;
  if (Status checked = connection_.checkExchange(channel_, kEventExchange); !checked) return checked;
  return openEventChannel();
}

Status Broker::openEventChannel() {
  eventChannel_ = static_cast<uint16_t>(channel_ + 1);
  if (Status opened = connection_.openChannel(eventChannel_); !opened) return opened;
  if (Status selected = connection_.confirmSelect(eventChannel_); !selected) return selected;
  eventChannelOpen_ = true;
  nextDeliveryTag_ = 1;
  return {};
}

Status Broker::consume(const std::string& queue) {
  auto tag = connection_.consume(channel_, queue, /*noAck=*/false);
  if (!tag) return tl::unexpected(tag.error());
  channelOpen_ = true;
  lastSent_ = SteadyClock::now();
  io_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "broker io");
    ioLoop(std::move(stop));
  });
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
  out.props.userId = userId_;
  enqueue(std::move(out));
}

void Broker::publishEvent(std::string body) {
  outbox_.append(std::move(body));
  if (eventsReleased_.load()) kick();
}

void Broker::publishOutbox() {
  eventsReleased_.store(true);
  kick();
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
    outgoing_.push_back(std::move(out));
  }
  kick();
}

void Broker::kick() {
  // Fast path: while the I/O task sits in poll() the connection is free, and the publisher
  // sends at once instead of waking it (one thread hand-over less per reply). Queue order is
  // kept because whoever holds the connection sends the whole queue in order.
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

void Broker::finish(Ending ending) {
  {
    std::lock_guard lock(endMutex_);
    if (!ending_) ending_ = std::move(ending);
  }
  endCv_.notify_all();
}

void Broker::markLost(std::string reason) {
  lost_.store(true);
  endDeliveries();
  finish(Ending{true, std::move(reason)});
}

void Broker::streamEnded(std::string reason) {
  endDeliveries();
  finish(Ending{false, std::move(reason)});
}

void Broker::watchSends() {
  if (sendsWatched_.load()) return;  // the usual case under load: no lock, no wake-up
  {
    std::lock_guard lock(endMutex_);
    watchingSends_ = true;
    sendsWatched_.store(true);
  }
  endCv_.notify_all();
}

Broker::Ending Broker::waitEnd() {
  std::unique_lock lock(endMutex_);
  bool measuring = false;
  SocketProgress last;
  SteadyClock::time_point lastProgress;
  for (;;) {
    if (ending_) return *ending_;
    if (!watchingSends_) {
      measuring = false;
      endCv_.wait(lock, [this] { return ending_.has_value() || watchingSends_; });
      continue;
    }
    SocketProgress progress = socketProgress(socketFd_);
    SteadyClock::time_point now = SteadyClock::now();
    if (!measuring || progress != last || progress.waiting == 0) {
      measuring = true;
      last = progress;
      lastProgress = now;
    } else if (now - lastProgress >= kStallLimit) {
      return Ending{true, "the broker acknowledged nothing for " +
                              std::to_string(std::chrono::seconds(kStallLimit).count()) + " s while " +
                              std::to_string(progress.waiting) + " bytes waited"};
    }
    if (progress.waiting == 0) {
      // Everything sent has arrived: nothing to watch until the next publication. A sender
      // sets sending_ before it looks at sendsWatched_, and we look at sending_ after
      // clearing sendsWatched_, so a publication that starts meanwhile is never missed.
      sendsWatched_.store(false);
      if (!sending_.load()) {
        watchingSends_ = false;
        continue;
      }
      sendsWatched_.store(true);
    }
    endCv_.wait_for(lock, kStallCheck, [this] { return ending_.has_value(); });
  }
}

void Broker::sendLocked(Outgoing& out) {
  if (out.isAck) {
    // The outcome of an acknowledgement is ignored; a dead socket shows up in the I/O task.
    if (channelOpen_) (void)connection_.ack(channel_, out.deliveryTag);
    lastSent_ = SteadyClock::now();
    return;
  }
  if (!channelOpen_) {
    log::printf("[!] %s: %s", "Failed to publish a message", "channel closed");
    return;
  }
  // A large body can hold the library here for as long as the link needs; the watcher tells
  // that from a broker that stopped taking data.
  sending_.store(true);
  watchSends();
  Status sent = connection_.publish(channel_, out.exchange, out.routingKey, out.body, out.props);
  sending_.store(false);
  lastSent_ = SteadyClock::now();
  if (!sent) log::printf("[!] %s: %s", "Failed to publish a message", sent.error().text.c_str());
}

void Broker::drainLocked() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(outMutex_);
    batch.swap(outgoing_);
  }
  for (Outgoing& out : batch) sendLocked(out);
  sendEventsLocked();
}

void Broker::sendEventsLocked() {
  if (!eventsReleased_.load() || !eventChannelOpen_ || retryAt_ || !channelOpen_ || lost_.load()) return;
  if (outbox_.newestId() <= lastSentId_) return;  // the usual case: a reply's drain costs no lock
  amqp::MessageProps props;
  props.contentType = "text/plain";
  props.userId = userId_;
  while (inFlight_.size() < kConfirmWindow) {
    std::optional<OutboxEntry> next = outbox_.nextAfter(lastSentId_);
    if (!next) return;
    sending_.store(true);
    watchSends();
    Status sent = connection_.publish(eventChannel_, kEventExchange, kEventRoutingKey, next->body, props);
    sending_.store(false);
    lastSent_ = SteadyClock::now();
    lastSentId_ = next->id;
    if (!sent) {
      // Only a broken connection fails a publication; the I/O task finds it out and the
      // agent ends. The event waits in the outbox for the next start.
      eventChannelOpen_ = false;
      log::printf("[!] %s: %s", "Failed to publish a message", sent.error().text.c_str());
      return;
    }
    inFlight_.push_back(InFlight{nextDeliveryTag_++, next->id});
  }
}

void Broker::confirmedLocked(uint64_t deliveryTag, bool multiple, bool acked) {
  std::vector<uint64_t> ids;
  if (multiple) {
    while (!inFlight_.empty() && inFlight_.front().deliveryTag <= deliveryTag) {
      ids.push_back(inFlight_.front().id);
      inFlight_.pop_front();
    }
  } else {
    auto found = std::lower_bound(inFlight_.begin(), inFlight_.end(), deliveryTag,
                                  [](const InFlight& f, uint64_t tag) { return f.deliveryTag < tag; });
    if (found != inFlight_.end() && found->deliveryTag == deliveryTag) {
      ids.push_back(found->id);
      inFlight_.erase(found);
    }
  }
  if (ids.empty()) return;
  if (acked) {
    outbox_.confirm(ids);
    if (!retryAt_) backOff_ = kFirstBackOff;
    return;
  }
  log::printf("[!] %s: %s", "Failed to publish a message",
              ("the broker refused " + eventsText(ids.size()) + " (basic.nack); the outbox holds " +
               eventsText(outbox_.size()) + ", sent again in " + std::to_string(backOff_.count()) + " s")
                  .c_str());
  backOffLocked();
}

void Broker::eventChannelClosedLocked(const std::string& reason) {
  eventChannelOpen_ = false;
  inFlight_.clear();  // never to be confirmed: they wait in the outbox
  log::printf("[!] %s: %s", "Failed to publish a message",
              ("event channel closed by the broker: " + reason + "; the outbox holds " + eventsText(outbox_.size()) +
               ", sent again in " + std::to_string(backOff_.count()) + " s")
                  .c_str());
  backOffLocked();
}

void Broker::backOffLocked() {
  if (retryAt_) return;  // one pause at a time
  retryAt_ = SteadyClock::now() + backOff_;
  backOff_ = std::min<std::chrono::seconds>(backOff_ * 2, kLastBackOff);
}

void Broker::retryEventsLocked(SteadyClock::time_point now) {
  // Everything sent before the pause is confirmed (or refused) first, so that nothing goes out
  // twice while its first confirmation is on its way.
  if (!retryAt_ || now < *retryAt_ || !inFlight_.empty()) return;
  retryAt_.reset();
  if (!eventChannelOpen_) {
    if (Status opened = connection_.openChannel(eventChannel_); !opened) {
      log::printf("[!] %s: %s", "Cannot open the event channel again", opened.error().text.c_str());
      backOffLocked();
      return;
    }
    if (Status selected = connection_.confirmSelect(eventChannel_); !selected) {
      log::printf("[!] %s: %s", "Cannot open the event channel again", selected.error().text.c_str());
      backOffLocked();
      return;
    }
    eventChannelOpen_ = true;
    nextDeliveryTag_ = 1;
  }
  lastSentId_ = 0;  // from the oldest waiting event on
}

void Broker::ioLoop(std::stop_token stop) {
  std::unique_lock conn(connMutex_);
  const auto interval = std::chrono::seconds(connection_.heartbeatSeconds());  // 0: no heartbeats
  SteadyClock::time_point lastReceived = SteadyClock::now();
  while (!stop.stop_requested()) {
    retryEventsLocked(SteadyClock::now());
    drainLocked();

    if (!connection_.hasBuffered()) {
      int timeout = -1;  // without heartbeats only the socket, the queue or a retry wakes us
      // A retry waits for the confirmations still due, which come through the socket.
      const bool retryDue = retryAt_ && inFlight_.empty();
      if (retryDue) timeout = pollTimeout(*retryAt_ - SteadyClock::now());
      if (interval.count() > 0) {
        SteadyClock::time_point now = SteadyClock::now();
        if (now - lastReceived >= 2 * interval) {
          // Bytes may have arrived while a publisher held the connection: ask the socket.
          if (!readable(socketFd_)) {
            markLost("no heartbeat from the broker for " + std::to_string(2 * interval.count()) + " s");
            return;
          }
          lastReceived = now;
        }
        if (now - lastSent_ >= interval * 2 / 5) {
          if (Status sent = connection_.sendHeartbeat(); !sent) {
            markLost(sent.error().text);
            return;
          }
          lastSent_ = now;
        }
        SteadyClock::time_point due = std::min(lastSent_ + interval, lastReceived + 2 * interval);
        if (retryDue) due = std::min(due, *retryAt_);
        timeout = pollTimeout(due - now);
      }
      // The only wait without the connection: publishers may use it meanwhile.
      conn.unlock();
      pollfd fds[2] = {{socketFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      int pollErrno = errno;
      conn.lock();
      if (ready < 0 && pollErrno != EINTR) {
        markLost(std::string("poll: ") + std::strerror(pollErrno));
        return;
      }
      if (ready <= 0) continue;  // a heartbeat duty is due
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
      if (fds[0].revents == 0) continue;  // only the queue: send it first
      lastReceived = SteadyClock::now();
    }

    auto event = connection_.wait(std::chrono::milliseconds(0));
    if (!event) {
      markLost(event.error().text);
      return;
    }
    if (auto* message = std::get_if<amqp::AmqpMessage>(&*event)) {
      Delivery delivery{std::move(message->body), std::move(message->props.replyTo),
                        std::move(message->props.correlationId), std::move(message->props.userId),
                        message->deliveryTag, amqp::deadLetterOrigin(message->deadLetter)};
      {
        std::lock_guard lock(inMutex_);
        inbox_.push_back(std::move(delivery));
      }
      inReady_.notify_one();
    } else if (auto* acked = std::get_if<amqp::PublishAcked>(&*event)) {
      if (acked->channel == eventChannel_) confirmedLocked(acked->deliveryTag, acked->multiple, true);
    } else if (auto* nacked = std::get_if<amqp::PublishNacked>(&*event)) {
      if (nacked->channel == eventChannel_) confirmedLocked(nacked->deliveryTag, nacked->multiple, false);
    } else if (auto* closed = std::get_if<amqp::ChannelClosed>(&*event)) {
      if (closed->channel == eventChannel_) {
        eventChannelClosedLocked(closed->reason);
        continue;
      }
      // No request can reach us any more; the watcher ends the process.
      channelOpen_ = false;
      streamEnded("channel closed by the broker: " + closed->reason);
    } else if (std::holds_alternative<amqp::ConsumerCancelled>(*event)) {
      streamEnded("the broker cancelled the consumer (the request queue was deleted)");
    }
  }
}

}  // namespace quorvel::core
