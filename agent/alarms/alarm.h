// The alarm checks' results: the event record of the runtime (agent/core/alarm.h), which
// backup events travel in too.
#pragma once

#include <vector>

#include "agent/core/alarm.h"

namespace quorvel::alarms {

using core::Alarm;
using core::encodeAlarm;
using Alarms = std::vector<Alarm>;

}  // namespace quorvel::alarms
