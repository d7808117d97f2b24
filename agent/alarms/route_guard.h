// The outbound route guard: counts each enabled route's recent calls inside and outside office
// hours, raises "traffic" alarms above the route's thresholds, and blocks the route's trunks
// (Asterisk global OUTMAXCHANS_<trunk> set to 0) for `Block` hours.
//
// Every block is first written to the trunk blocks file (trunk_blocks.h); only then is the limit
// set to 0. A restoration is a one-shot job of the scheduler, registered with the block's length
// as its delay, that puts the recorded value back and then drops the entry. At start-up the file
// is read back: every entry becomes such a job (those already due run at the scheduler's first
// wake), and each blocked route stays unexamined until its block ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/alarms/alarm.h"
#include "agent/alarms/alert_config.h"
#include "agent/alarms/trunk_blocks.h"
#include "agent/core/expiring_cache.h"
#include "common/asterisk.h"
#include "common/clock.h"
#include "common/mysql.h"
#include "common/process.h"

namespace quorvel::alarms {

// Registers a one-shot job with the scheduler, to run after a delay of monotonic time.
using ScheduleAfter = std::function<void(Clock::Duration, std::function<void()>)>;

// The value put back for a trunk that had no OUTMAXCHANS_ variable, or an unreadable one (the
// CLI ran and showed no single NAME=VALUE line for it).
inline constexpr std::string_view kNoLimitValue = "\\ ";
// A restoration that could not reach Asterisk is tried again after this long.
inline constexpr std::chrono::seconds kRestoreRetry{60};
// The route checks of one cycle start no new route after this long; the routes left then are
// the first ones of the next cycle. With the database's statement limit (8 s) and its read and
// connect limits (10 s each) a cycle's route checks end within about 90 s, half the service
// manager's watchdog (3 min), however many routes fail.
inline constexpr std::chrono::seconds kRouteCheckBudget{60};
// A route whose count keeps failing is logged at most this often.
inline constexpr std::chrono::hours kRouteFailureLogEvery{1};

inline constexpr const char* kPatternQuery =
    "SELECT match_pattern_prefix,match_pattern_pass FROM outbound_route_patterns A LEFT JOIN outbound_routes B ON "
    "A.route_id=B.route_id WHERE B.name=?";
// Whether the database accepts one pattern's regular expression (bound): the same engine as the
// count, on no rows.
inline constexpr const char* kRegexCheckQuery = "SELECT '' REGEXP ?";
inline constexpr const char* kTrunkQuery =
    "SELECT trunkid FROM asterisk.trunks A LEFT JOIN outbound_route_trunks B on A.trunkid=B.trunk_id LEFT JOIN "
    "outbound_routes C ON B.route_id=C.route_id WHERE C.name=?";

// Pure: the regular expression of one dial pattern: "^", the prefix unchanged, the pass with
// X, Z, N and "." turned into [0-9], [1-9], [2-9] and ".*" (every other character as it is),
// "$".
std::string patternToRegex(std::string_view prefix, std::string_view pass);

// Pure: the SQL condition that a call of `calldate` lies in office hours: one term per item,
// joined by OR; the numbers written as decimals.
std::string officeHoursCondition(const std::vector<OpenItem>& openHours);

// Pure: the count query over the last `lastMinutes` minutes for `patterns` regular
// expressions (bound parameters), giving columns valopen and valclosed.
std::string routeUsageQuery(std::int64_t lastMinutes, std::string_view officeHours, std::size_t patterns);

struct RouteGuardDeps {
  DbPool& db;
  ProcessRunner& runner;
  const Clock& clock;
  core::ExpiringCache& trafficCache;
  ScheduleAfter scheduleAfter;
  std::string blocksFile = kTrunkBlocksFile;
  std::string asteriskCli = kAsteriskCli;
  bool debug = false;  // -debug: trace each count query
};

class RouteGuard {
 public:
  explicit RouteGuard(RouteGuardDeps deps);
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // Start-up: reads the trunk blocks file and registers each entry's restoration with the
  // scheduler (no CLI run here): those whose block is over to run at its first wake, the others
  // when their block ends. Keeps each route still blocked out of the counts until its end.
  void restoreAtStartup();

  // The "traffic" alarms of this cycle, in route order, the "open" one of a route before its
  // "closed" one. Every enabled route is examined: one whose count fails is logged (at most
  // once per kRouteFailureLogEvery while it keeps failing) and left unexamined, and the next
  // one is still counted. Only a database that is gone, or a cycle past kRouteCheckBudget,
  // leaves the remaining routes for the next cycle, which starts with them.
  Alarms checkRouteAlarms(const AlertConfig& config, const std::string& serverId);

  // (calls inside office hours, calls outside) of `route` in the last `lastMinutes` minutes;
  // (0, 0) when the database fails, the route has no dial pattern the database accepts or there
  // are no office hours. Each pattern's expression is checked on its own first: one the
  // database refuses is logged (once, until the route's refused patterns change) and left out.
  std::pair<std::int64_t, std::int64_t> checkRouteUsage(const std::string& route, std::int64_t lastMinutes,
                                                        const List<OpenItem>& openHours);

  // Blocks every trunk of `route` for `hours` (nothing when less than 1) and schedules the
  // restorations. A trunk whose current limit cannot be read from Asterisk (the CLI did not run
  // to a successful end) is logged and left alone.
  void disableTrunk(const std::string& route, std::int64_t hours);

  // The blocks not yet restored.
  std::vector<TrunkBlock> blocks() const;

 private:
  // A block as the file holds it, and this run's number for it: a restoration job carries the
  // number of the block it was scheduled for, so a job whose block was replaced since (the
  // trunk blocked again meanwhile) does nothing. Not written to the file.
  struct HeldBlock {
    TrunkBlock record;
    std::uint64_t generation = 0;
  };
  using Usage = std::pair<std::int64_t, std::int64_t>;
  class CycleDb;
  // A statement of a route's check that failed: which step, and the database's error.
  struct StepFailure {
    std::string step;
    Error error;
  };
  // What became of one route's count.
  struct Examined {
    enum class Kind { kCounted, kRouteFailed, kDatabaseGone } kind = Kind::kCounted;
    Usage usage{0, 0};
    StepFailure failure;          // unless counted
    bool connectionLost = false;  // kRouteFailed: the client gave up; the database answers on a new one
  };

  // One route's count on the cycle's connection, its failure judged.
  Examined examine(const std::string& route, std::int64_t lastMinutes, const List<OpenItem>& openHours, CycleDb& db);
  // The statements of one count; a failed one as its step and error.
  tl::expected<Usage, StepFailure> countUsage(const std::string& route, std::int64_t lastMinutes,
                                              const List<OpenItem>& openHours, MysqlConnection& conn);
  // disableTrunk on the cycle's connection; false when the database is gone.
  bool blockTrunks(const std::string& route, std::int64_t hours, CycleDb& db);
  // Logs a route left unexamined, at most once per kRouteFailureLogEvery while it keeps failing.
  void noteFailure(const std::string& route, const StepFailure& failure);
  // The one-shot job of a block: restores the trunk unless another route still blocks it.
  void restore(const std::string& trunk, const std::string& route, std::uint64_t generation);
  // Puts the value back; false when Asterisk could not be made to do it.
  bool enableTrunk(const std::string& trunk, const std::string& value);
  void schedule(Clock::Duration delay, const std::string& trunk, const std::string& route, std::uint64_t generation);
  std::string cli(const std::string& command, bool* succeeded = nullptr);
  std::int64_t nowUnix() const { return unixSeconds(deps_.clock.wallTime()); }
  // Under mutex_.
  Status save(const std::vector<HeldBlock>& blocks) const;

  RouteGuardDeps deps_;
  mutable std::mutex mutex_;       // guards blocks_, nextGeneration_ and the file
  std::vector<HeldBlock> blocks_;  // what the file holds
  std::uint64_t nextGeneration_ = 1;
  // Per route, the expressions the database refused at its last count, so that each is logged
  // once. Scheduler task only; routes no longer in the configuration are dropped.
  std::map<std::string, std::vector<std::string>> refused_;
  // Per route whose count failed at its last examination, when that was last logged. Scheduler
  // task only, dropped like refused_.
  std::map<std::string, Clock::MonoTime> failing_;
  // The route the next cycle starts with: the first one this cycle left for it, if any.
  std::string resumeAt_;
};

}  // namespace quorvel::alarms
