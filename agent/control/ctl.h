// quorvelctl, the administrator's control program: its command line, what it asks the running
// agent or, when the agent does not run, works out itself from the host's files, and how it
// shows the answer (for people, or as one JSON document with --json).
//
//   quorvelctl [--json] status | blocks | unblock TRUNK | unblock --all | check |
//              test-route NUMBER | outbox | version
//
// Exit statuses: 0 done; 1 an error, a caller that is not root, or (status) an agent that runs
// but is not connected to its broker; 2 a bad command line; 3 (status) the agent does not run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "agent/alarms/trunk_blocks.h"
#include "agent/control/control_handler.h"
#include "common/host_paths.h"
#include "common/mysql.h"

namespace quorvel::control {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

enum class CtlCommand { kStatus, kBlocks, kUnblock, kCheck, kTestRoute, kOutbox, kVersion };

struct CtlArgs {
  CtlCommand command = CtlCommand::kStatus;
  bool json = false;
  std::string number;  // test-route
  std::string trunk;   // unblock TRUNK
  bool all = false;    // unblock --all

  bool operator==(const CtlArgs&) const = default;
};

// Why the command line was not taken: -h or --help asks for the usage text alone.
struct CtlUsage {
  bool help = false;
  std::string message;  // the error, without a line end; empty for help
};

// Pure. Options may stand anywhere ("status --json"); "--" ends them. --json (or -json) for
// every command; --all for unblock only. A command takes exactly its arguments: test-route one
// number, unblock one trunk id or --all, the others none.
tl::expected<CtlArgs, CtlUsage> parseCtlArgs(std::span<const std::string> args);

// The usage text.
void printCtlUsage(std::ostream& out);

// The request a command sends to the agent; nothing for version, which asks nobody.
std::optional<ControlRequest> requestFor(const CtlArgs& args);

// Pure: what --json prints for a command's result (one document): the status object; the list
// of blocks; the list of matching patterns; the check, unblock and outbox results as they are.
Json jsonDocument(CtlCommand command, const Json& result);

// Pure: the result for people, every line ending in "\n". Times are local ("2026-03-07
// 09:05:03"), control characters of outside text are shown as \xHH. Texts for the standard
// error stream (problems, refused patterns) go to `notes`.
std::string formatHuman(CtlCommand command, const Json& result, std::string& notes);

// Pure: the exit status of a command that got its result: status says 0 only for an agent that
// runs and is connected, 3 when it does not run, 1 when it runs unconnected.
int exitStatusFor(CtlCommand command, const Json& result);

// The answers when the agent does not run, from the files: status from the ledger, the key and
// the outbox seam; blocks from the ledger, with names from the PBX database when it answers;
// test-route from the database, with the password of the host settings file. Unblock, check
// and outbox go to the seams.
struct OfflineDeps {
  HostPaths paths;
  std::string ledger = alarms::kTrunkBlocksFile;
  ControlSeams seams;
  // The PBX database; empty: root@127.0.0.1 with the host settings' password (pbxDatabase).
  std::optional<MysqlConfig> database;
};

class OfflineControl final : public ControlHandler {
 public:
  explicit OfflineControl(OfflineDeps deps);

  // ControlHandler
  Result<Json> status() override;
  Result<Json> blocks() override;
  Result<Json> testRoute(const std::string& number) override;
  Result<Json> unblock(const UnblockRequest& request) override;
  Result<Json> check() override;
  Result<Json> outbox() override;

 private:
  // The pool, opened on first use.
  Result<DbPool*> database();

  OfflineDeps deps_;
  std::unique_ptr<DbPool> db_;
};

// What the tool runs against; main() fills in the host's.
struct CtlEnvironment {
  std::ostream& out;
  std::ostream& err;
  bool root = false;                        // geteuid() == 0
  std::string socketPath = kControlSocket;
  std::chrono::milliseconds limit = kAnswerTimeLimit;
  OfflineDeps offline;
};

// The whole tool; returns its exit status.
int runCtl(std::span<const std::string> args, CtlEnvironment& env);

}  // namespace quorvel::control
