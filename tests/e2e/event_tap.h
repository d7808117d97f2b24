// Every event that agents publish on logs_topic/alerts, with its properties, kept apart by the
// server id at the head of its body, so that a test reads its own agents' events in the order
// they arrived, however many other agents publish meanwhile. The exchange is declared as the
// agent declares it, so a tap may listen before any agent started.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "amqp/connection.h"
#include "tests/support/harness_env.h"

namespace quorvel::test {

class EventTap {
 public:
  explicit EventTap(const HarnessEnv& env);
  // Empty, or why the tap does not listen.
  const std::string& error() const { return error_; }

  // The next event of the agent with `serverId`; nothing within `timeout`.
  std::optional<amqp::AmqpMessage> next(const std::string& serverId, std::chrono::milliseconds timeout);

 private:
  std::optional<amqp::AmqpConnection> conn_;
  std::map<std::string, std::deque<amqp::AmqpMessage>> byServer_;
  std::string error_;
};

}  // namespace quorvel::test
