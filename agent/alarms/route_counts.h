// The route guard's SQL, behind one narrow seam (`RouteCounts`): a route's calls inside and
// outside office hours, and the trunks of a route. `SqlRouteCounts` asks the PBX database; the
// guard's tests give a table of counts instead. Also the outbound routes that the alert
// configuration is completed with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/alarms/alert_config.h"
#include "common/mysql.h"
#include "common/result.h"

namespace quorvel::alarms {

inline constexpr const char* kPatternQuery =
    "SELECT match_pattern_prefix,match_pattern_pass FROM outbound_route_patterns A LEFT JOIN outbound_routes B ON "
    "A.route_id=B.route_id WHERE B.name=?";
// Whether the database accepts one pattern's regular expression (bound): the same engine as the
// count, on no rows.
inline constexpr const char* kRegexCheckQuery = "SELECT '' REGEXP ?";
inline constexpr const char* kTrunkQuery =
    "SELECT trunkid FROM asterisk.trunks A LEFT JOIN outbound_route_trunks B on A.trunkid=B.trunk_id LEFT JOIN "
    "outbound_routes C ON B.route_id=C.route_id WHERE C.name=?";
// A trunk's name by its id (bound), for the log.
inline constexpr const char* kTrunkNameQuery = "SELECT name FROM asterisk.trunks WHERE trunkid=?";
inline constexpr const char* kCountStep = "count query";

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

// A route's calls of the window: inside office hours and outside.
struct RouteUsage {
  std::int64_t open = 0;
  std::int64_t closed = 0;

  bool operator==(const RouteUsage&) const = default;
};

// A route's statements that failed: which step, the database's error, and whether the
// database is gone (then the remaining routes must wait for the next cycle) or answers (only
// this route failed).
struct RouteQueryFailure {
  std::string step;
  Error error;
  bool databaseGone = false;
};
template <typename T>
using RouteQuery = tl::expected<T, RouteQueryFailure>;

class RouteCounts {
 public:
  virtual ~RouteCounts() = default;

  // A cycle over `routes` begins; what is kept for routes no longer among them is dropped.
  virtual void beginCycle(const std::vector<RouteItem>& routes) { (void)routes; }
  // The cycle is over.
  virtual void endCycle() {}
  // The calls of `route` in the last `lastMinutes` minutes; (0, 0) when the route has no dial
  // pattern the database accepts or there are no office hours.
  virtual RouteQuery<RouteUsage> count(const std::string& route, std::int64_t lastMinutes,
                                       const List<OpenItem>& openHours) = 0;
  // The ids of the trunks of `route`, in row order, without empty ones.
  virtual RouteQuery<std::vector<std::string>> trunks(const std::string& route) = 0;
  // The name of trunk `trunkId`, for the log only; empty when it has none or cannot be read.
  virtual std::string trunkName(const std::string& trunkId) {
    (void)trunkId;
    return {};
  }
};

// The PBX database. Every statement of a cycle runs on one connection, taken at its first use
// and given back at the end of the cycle.
class SqlRouteCounts final : public RouteCounts {
 public:
  // `debug` (-debug): trace each count query.
  SqlRouteCounts(DbPool& db, bool debug);
  ~SqlRouteCounts() override;
  SqlRouteCounts(const SqlRouteCounts&) = delete;
  SqlRouteCounts& operator=(const SqlRouteCounts&) = delete;

  // RouteCounts
  void beginCycle(const std::vector<RouteItem>& routes) override;
  void endCycle() override;
  RouteQuery<RouteUsage> count(const std::string& route, std::int64_t lastMinutes,
                               const List<OpenItem>& openHours) override;
  RouteQuery<std::vector<std::string>> trunks(const std::string& route) override;
  std::string trunkName(const std::string& trunkId) override;

  // One count on its own (a cycle of one): (calls inside office hours, calls outside), (0, 0)
  // when the database fails (logged with the route's name and the step).
  std::pair<std::int64_t, std::int64_t> checkRouteUsage(const std::string& route, std::int64_t lastMinutes,
                                                        const List<OpenItem>& openHours);

 private:
  class CycleDb;

  // The statements of one count on `conn`; a failed one as its step and error.
  tl::expected<RouteUsage, RouteQueryFailure> countOn(MysqlConnection& conn, const std::string& route,
                                                      std::int64_t lastMinutes, const List<OpenItem>& openHours);

  DbPool& db_;
  const bool debug_;
  std::unique_ptr<CycleDb> cycle_;
  // Per route, the expressions the database refused at its last count, so that each is logged
  // once. Routes no longer in the configuration are dropped.
  std::map<std::string, std::vector<std::string>> refused_;
};

// Names of the PBX's outbound routes in row order; empty when the query fails. A NULL name is
// taken as empty text.
std::vector<std::string> getOutboundRoutes(DbPool& db);

}  // namespace quorvel::alarms
