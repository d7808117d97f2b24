// The event record: what alarm checks and backup runs publish on the event exchange (through
// EventPublisher, publisher.h), and its JSON form. It is named Alarm after the events it was
// first made for; a backup run's events are Alarms of type "backup".
#pragma once

#include <string>

namespace quorvel::core {

struct Alarm {
  std::string Serverid;  // "serverid": this agent's server id
  std::string Type;      // "type": "partition", "login", "traffic", "proc" or "backup"
  std::string Item;      // "item": what the alarm is about
  std::string Value;     // "value": the measured value or new state
  std::string Email;     // "email": the alert address; empty for backup events

  bool operator==(const Alarm&) const = default;
};

// One compact JSON object: all five keys, in field order, texts as JSON strings, no white
// space. Invalid UTF-8 in a text is written as U+FFFD, so encoding cannot fail.
std::string encodeAlarm(const Alarm& alarm);

}  // namespace quorvel::core
