// The remote service's side of the broker protocol, for tests, the demo and administrators: send a
// request text to an agent's queue `rpc_<server id>` and wait for the reply, or watch the events
// that agents publish on `logs_topic` with routing key "alerts".
//
//   auto client = RpcClient::connect(endpoint);
//   auto events = client->listenForEvents();          // before the action that publishes
//   auto reply = client->call(serverId, "getalertconfig", 30s);
//   auto event = client->nextEvent(40s);
//
// One connection and one channel; replies arrive on an exclusive, auto-deleted queue named by the
// broker, events on another such queue bound to `logs_topic`. Heartbeats are off, so a client may
// sit idle while a test waits for something else. Every request carries our account name as its
// user_id, which the broker checks: an agent with `service_user=` serves no other.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "amqp/connection.h"
#include "common/result.h"

namespace quorvel::rpc {

struct Reply {
  std::string body;
  std::string contentType;
  std::string correlationId;
};

class RpcClient {
 public:
  // `endpoint.heartbeatSeconds` is ignored (heartbeats are off).
  static Result<RpcClient> connect(amqp::AmqpEndpoint endpoint);

  // Publishes `request` to the default exchange with routing key "rpc_" + serverId, a reply-to and
  // the correlation id (a random one when empty), and waits up to `timeout` for the reply that
  // carries it. Replies with other correlation ids are dropped.
  Result<Reply> call(const std::string& serverId, const std::string& request, std::chrono::milliseconds timeout,
                     const std::string& correlationId = {});
  // Publishes `request` with our reply-to and `correlationId` (may be empty), without waiting:
  // for pipelined requests, collected with nextReply().
  Status post(const std::string& serverId, const std::string& request, const std::string& correlationId);
  // The next reply in arrival order, whatever its correlation id; nothing within `timeout`.
  Result<std::optional<Reply>> nextReply(std::chrono::milliseconds timeout);
  // Publishes `request` without a reply-to (and with `correlationId` when not empty); waits for
  // nothing.
  Status send(const std::string& serverId, const std::string& request, const std::string& correlationId = {});

  // Binds a private queue to `logs_topic` with key "alerts"; events published from now on are
  // kept for nextEvent(). The exchange must exist (the agent declares it at start-up).
  Status listenForEvents();
  // The next event body, or nothing when none came within `timeout`.
  Result<std::optional<std::string>> nextEvent(std::chrono::milliseconds timeout);

  void close();

 private:
  RpcClient(amqp::AmqpConnection connection, std::string replyQueue, std::string userId);
  // Waits for one message until `deadline`; events are queued, replies returned.
  Result<std::optional<amqp::AmqpMessage>> pump(std::chrono::steady_clock::time_point deadline, bool wantReply);

  amqp::AmqpConnection connection_;
  std::string replyQueue_;
  std::string userId_;  // the account we logged in with
  std::string eventQueue_;
  std::deque<std::string> events_;
};

// A correlation id of 32 random hexadecimal digits.
std::string randomCorrelationId();

}  // namespace quorvel::rpc
