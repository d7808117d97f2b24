// The event record that alarms and backup events travel in, and its message body.
#pragma once

#include <string>
#include <vector>

namespace quorvel::alarms {

struct Alarm {
  std::string Serverid;  // "serverid": this agent's server id
  std::string Type;      // "type": "partition", "login", "traffic", "proc" or "backup"
  std::string Item;      // "item": what the alarm is about
  std::string Value;     // "value": the measured value or new state, as text
  std::string Email;     // "email": the configuration's Email; empty for backup events

  bool operator==(const Alarm&) const = default;
};

using Alarms = std::vector<Alarm>;

// The compact JSON object of the record: all five keys, in field order, no white space.
// Bytes that are not UTF-8 are written as U+FFFD, so the encoding cannot fail.
std::string encodeAlarm(const Alarm& alarm);

}  // namespace quorvel::alarms
