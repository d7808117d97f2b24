// The alarm checks' results: lists of the core's event record (agent/core/event.h), under the
// names the checks use. The record lives in the core because backup events travel in it too.
#pragma once

#include <vector>

#include "agent/core/event.h"

namespace quorvel::alarms {

using core::Alarm;
using core::encodeAlarm;
using Alarms = std::vector<Alarm>;

}  // namespace quorvel::alarms
