// The client side of the request protocol on the agent's own AMQP wrapper (amqp/connection.h).
//
// Replies and events arrive through the one connection, so every wait sorts what comes: a
// delivery routed to our reply queue is a reply, anything else an event. Events that arrive while
// a call waits are kept for nextEvent(); replies that arrive while nobody waits for them, or with
// another correlation id, are dropped, as the real service drops late answers.
#include "tools/rpc_client.h"

#include <random>
#include <utility>
#include <variant>

namespace quorvel::rpc {
namespace {

constexpr uint16_t kChannel = 1;
constexpr const char* kEventExchange = "logs_topic";
constexpr const char* kEventKey = "alerts";

// Clamped at zero, so a deadline already past never turns into a negative timeout.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

std::string randomCorrelationId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  // Each digit carries 4 random bits, 128 in all, and 16 divides the generator's range evenly, so
  // no digit is favoured.
  for (int i = 0; i < 32; ++i) id += kHex[random() % 16];
  return id;
}

RpcClient::RpcClient(amqp::AmqpConnection connection, std::string replyQueue, std::string userId)
    : connection_(std::move(connection)), replyQueue_(std::move(replyQueue)), userId_(std::move(userId)) {}

Result<RpcClient> RpcClient::connect(amqp::AmqpEndpoint endpoint) {
  endpoint.heartbeatSeconds = 0;
  auto connection = amqp::AmqpConnection::connect(endpoint);
  if (!connection) return tl::unexpected(connection.error());
  if (auto st = connection->openChannel(kChannel); !st) return tl::unexpected(st.error());
  auto queue = connection->declareQueue(kChannel, "", /*durable=*/false, /*autoDelete=*/true, /*exclusive=*/true);
  if (!queue) return tl::unexpected(queue.error());
  if (auto tag = connection->consume(kChannel, *queue, /*noAck=*/true); !tag) return tl::unexpected(tag.error());
  return RpcClient(std::move(*connection), std::move(*queue), endpoint.user);
}

Result<std::optional<amqp::AmqpMessage>> RpcClient::pump(std::chrono::steady_clock::time_point deadline,
                                                         bool wantReply) {
  for (;;) {
    auto event = connection_.wait(until(deadline));
    if (!event) return fail("connection lost: " + event.error().text);
    if (auto* message = std::get_if<amqp::AmqpMessage>(&*event)) {
      if (message->routingKey == replyQueue_ && message->exchange.empty()) {
        if (wantReply) return std::optional<amqp::AmqpMessage>(std::move(*message));
        continue;  // nobody waits for it
      }
      events_.push_back(std::move(message->body));
      if (!wantReply) return std::optional<amqp::AmqpMessage>();
      continue;
    }
    if (auto* closed = std::get_if<amqp::ChannelClosed>(&*event)) return fail("channel closed: " + closed->reason);
    if (std::holds_alternative<amqp::ConsumerCancelled>(*event)) return fail("the broker cancelled our consumer");
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<amqp::AmqpMessage>();
  }
}

Status RpcClient::post(const std::string& serverId, const std::string& request, const std::string& correlationId) {
  amqp::MessageProps props;
  props.replyTo = replyQueue_;
  props.correlationId = correlationId;
  props.userId = userId_;
  if (auto st = connection_.publish(kChannel, "", "rpc_" + serverId, request, props); !st) {
    return fail("publish: " + st.error().text);
  }
  return {};
}

Result<std::optional<Reply>> RpcClient::nextReply(std::chrono::milliseconds timeout) {
  auto message = pump(std::chrono::steady_clock::now() + timeout, true);
  if (!message) return tl::unexpected(message.error());
  if (!message->has_value()) return std::optional<Reply>();
  amqp::AmqpMessage& m = **message;
  return std::optional<Reply>(Reply{std::move(m.body), std::move(m.props.contentType), std::move(m.props.correlationId)});
}

Result<Reply> RpcClient::call(const std::string& serverId, const std::string& request,
                              std::chrono::milliseconds timeout, const std::string& correlationId) {
  // The id must be known before publishing, because it is the only thing that ties a reply to this
  // call.
  std::string id = correlationId.empty() ? randomCorrelationId() : correlationId;
  if (auto st = post(serverId, request, id); !st) return tl::unexpected(st.error());
  // The clock starts after the publish, so time spent sending doesn't count against the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputing the remainder keeps stray replies from extending the wait: with 30 s and a stray
    // one after 10 s, 20 s are left. A negative remainder is harmless, as until() turns it into
    // zero.
    auto reply = nextReply(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!reply) return tl::unexpected(reply.error());
    if (!reply->has_value()) {
      return fail("no reply from rpc_" + serverId + " within " + std::to_string(timeout.count()) + " ms");
    }
    // A mismatch may be the late answer to an earlier call that timed out, or the reply to an
    // outstanding post(), which is lost here.
    if ((*reply)->correlationId != id) continue;
    return std::move(**reply);
  }
}

Status RpcClient::send(const std::string& serverId, const std::string& request, const std::string& correlationId) {
  amqp::MessageProps props;
  props.correlationId = correlationId;
  props.userId = userId_;
  return connection_.publish(kChannel, "", "rpc_" + serverId, request, props);
}

Status RpcClient::listenForEvents() {
  // A repeated call changes nothing, so events aren't delivered twice through a second queue.
  if (!eventQueue_.empty()) return {};
  auto queue = connection_.declareQueue(kChannel, "", /*durable=*/false, /*autoDelete=*/true, /*exclusive=*/true);
  if (!queue) return tl::unexpected(queue.error());
  // Binding comes before consuming; events that arrive in between wait in the queue.
  if (auto st = connection_.bindQueue(kChannel, *queue, kEventExchange, kEventKey); !st) return st;
  if (auto tag = connection_.consume(kChannel, *queue, /*noAck=*/true); !tag) return tl::unexpected(tag.error());
  // Set only once every step has succeeded, so after a failure nextEvent() still refuses and this
  // method can be tried again.
  eventQueue_ = std::move(*queue);
  return {};
}

Result<std::optional<std::string>> RpcClient::nextEvent(std::chrono::milliseconds timeout) {
  if (eventQueue_.empty()) return fail("listenForEvents() was not called");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Events kept during an earlier call() are returned at once, oldest first, even with a zero
  // timeout.
  while (events_.empty()) {
    auto pumped = pump(deadline, false);
    if (!pumped) return tl::unexpected(pumped.error());
    // pump() returns empty in both cases, so only an empty deque together with a passed deadline
    // counts as a timeout.
    if (events_.empty() && std::chrono::steady_clock::now() >= deadline) return std::optional<std::string>();
  }
  std::string body = std::move(events_.front());
  events_.pop_front();
  return std::optional<std::string>(std::move(body));
}

void RpcClient::close() { connection_.close(); }

}  // namespace quorvel::rpc
