// What the subsystems need of the broker: a way to publish an event. The broker implements it;
// the alarm cycle and the backup runner hold only this, so their tests need no broker.
#pragma once

#include <string>

namespace quorvel::core {

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // Publishes `body` on the event exchange with the alarm routing key. Safe from any task.
  // The broker's publisher first writes the event to the durable outbox (outbox.h) and keeps
  // it there until the broker confirms it: an event raised is never lost to a broken link.
  virtual void publishEvent(std::string body) = 0;
};

}  // namespace quorvel::core
