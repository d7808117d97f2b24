#include "tests/e2e/event_tap.h"

#include <algorithm>
#include <regex>
#include <utility>
#include <variant>

#include "tests/e2e/agent_sandbox.h"

namespace quorvel::test {

EventTap::EventTap(const HarnessEnv& env) {
  amqp::AmqpEndpoint endpoint = endpointOf(env);
  endpoint.heartbeatSeconds = 0;  // it may sit idle while the test waits for something else
  auto conn = amqp::AmqpConnection::connect(endpoint);
  if (!conn) {
    error_ = conn.error().text;
    return;
  }
  conn_.emplace(std::move(*conn));
  Status declared = conn_->openChannel(1);
  if (declared) declared = conn_->declareExchange(1, "logs_topic", "topic", true, false);
  auto queue = declared ? conn_->declareQueue(1, "", false, true, true) : tl::unexpected(declared.error());
  if (!queue) {
    error_ = queue.error().text;
    return;
  }
  Status bound = conn_->bindQueue(1, *queue, "logs_topic", "alerts");
  auto tag = bound ? conn_->consume(1, *queue, /*noAck=*/true) : tl::unexpected(bound.error());
  if (!tag) error_ = tag.error().text;
}

std::optional<amqp::AmqpMessage> EventTap::next(const std::string& serverId, std::chrono::milliseconds timeout) {
  static const std::regex kServerId(R"re(^\{"serverid":"([0-9a-f]{10})")re");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto& mine = byServer_[serverId];
    if (!mine.empty()) {
      amqp::AmqpMessage message = std::move(mine.front());
      mine.pop_front();
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !conn_) return std::nullopt;
    auto event = conn_->wait(std::min(left, std::chrono::milliseconds(500)));
    if (!event) return std::nullopt;
    if (auto* message = std::get_if<amqp::AmqpMessage>(&*event)) {
      std::smatch match;
      if (std::regex_search(message->body, match, kServerId)) byServer_[match[1]].push_back(std::move(*message));
    }
  }
}

}  // namespace quorvel::test
