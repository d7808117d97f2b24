// The answers that the agent and quorvelctl give the same way, whoever runs them: the trunk
// ledger read as it is, the block rows with the trunks' names from the PBX database, and which
// routes' dial patterns match a number, decided by the database as the route guard decides it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/alarms/trunk_blocks.h"
#include "agent/control/control_handler.h"
#include "agent/core/outbox.h"
#include "agent/control/protocol.h"
#include "common/mysql.h"
#include "common/result.h"

namespace quorvel::control {

// Longest ledger read: about 10 000 blocks.
inline constexpr std::size_t kMaxLedgerBytes = std::size_t{1} << 20;

// The blocks of the trunk ledger, read only: nothing is renamed or written, whatever the file
// holds. A missing file holds no blocks; a link, a file that is not regular, one longer than
// kMaxLedgerBytes or one that cannot be parsed is the error side, with a text that names it.
Result<std::vector<alarms::TrunkBlock>> readLedger(const std::string& path);

// Pure: the outbox answer, the waiting events oldest first: [{"id","queued","body"}...], the
// body exactly as raised.
Json outboxAnswer(const std::vector<core::OutboxEntry>& entries);

// The outbox seams of a running agent: its own outbox, as it stands.
void outboxSeamsOf(const core::Outbox& outbox, ControlSeams& seams);
// The outbox seams when no agent runs: the file read as it is (readOutbox), never changed.
void outboxFileSeams(std::string path, ControlSeams& seams);

// "SELECT name FROM asterisk.trunks WHERE trunkid=? LIMIT 1", the id bound as an integer.
inline constexpr const char* kTrunkNameQuery = "SELECT name FROM asterisk.trunks WHERE trunkid=? LIMIT 1";
// The route names, as the alert configuration takes them.
inline constexpr const char* kRouteNamesQuery = "SELECT name FROM outbound_routes ORDER BY route_id";
// Whether a number matches one pattern's expression, in the database's own REGEXP: the same
// test as the route guard's count (`dst REGEXP ?`).
inline constexpr const char* kNumberMatchQuery = "SELECT ? REGEXP ?";

// A trunk's name: the text of the row, nothing for a trunk the database does not know (or an
// id that is not a number), the error side when the database failed.
using TrunkNameOf = std::function<Result<std::optional<std::string>>(const std::string& trunk)>;
TrunkNameOf trunkNamesFrom(DbPool& db);

// Pure: the blocks answer, {"blocks": [{"trunk","trunk_name","route","limit","since","until"}...],
// "problems": [...]}, from the ledger, each trunk's name from `nameOf`. After the first failure
// of `nameOf` no more names are asked for (a database that does not answer costs its limit
// once) and its text is the one problem. A route, a name or a start the ledger does not hold
// (since 0) is null.
Json blockRows(const std::vector<alarms::TrunkBlock>& blocks, const TrunkNameOf& nameOf);

// The test-route answer: {"matches": [...], "refused": [...]} (control_handler.h). Every route
// of the PBX, in its order; for each, its patterns by the route guard's own query and
// expression (patternToRegex); each expression tested against `number` by the database. A
// pattern whose expression the database refuses is listed under "refused" with the database's
// text; a failure of the database itself is the error side.
Result<Json> testRoute(DbPool& db, const std::string& number);

// The database of the PBX as the agent opens it: root@127.0.0.1, database "asterisk", with the
// password of the host settings file.
MysqlConfig pbxDatabase(std::string password);

}  // namespace quorvel::control
