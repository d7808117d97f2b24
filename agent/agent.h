#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.h"
#include "common/result.h"

namespace quorvel::agent {

// How often the database watcher pings the PBX database.
inline constexpr std::chrono::seconds kMysqlWatchPeriod{10};

// The database watcher: pings at once and then every kMysqlWatchPeriod until `stop` is
// requested (the agent never requests it), logging " [!] MySQL ping failed: " and the error
// text for each failed ping. It only reports: the pool re-opens connections by itself.
void mysqlReconnect(const Clock& clock, const std::function<Status()>& ping, std::stop_token stop);

// Runs the agent from its command line to its steady state; never returns normally.
int runAgent(int argc, char** argv);

}  // namespace quorvel::agent
