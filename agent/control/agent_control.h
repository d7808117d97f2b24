// The running agent's side of quorvelctl: what the agent tells it about itself (its broker,
// server id, connection and last alarm cycle), the handler that answers the control commands
// from that and from the files, and the control socket that serves them.
//
// The agent fills the facts in as start-up reaches them; the control thread reads them under
// one mutex, so a status never waits for the broker, the scheduler or a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/alarms/trunk_blocks.h"
#include "agent/control/control_handler.h"
#include "agent/control/control_server.h"
#include "agent/core/publisher.h"
#include "common/clock.h"
#include "common/mysql.h"

namespace quorvel::control {

// One alarm a cycle published, as its event says.
struct RaisedAlarm {
  std::string type;
  std::string item;
  std::string value;
};

// The last alarm cycle that ran to its end.
struct CycleRecord {
  std::int64_t startedAt = 0;  // Unix seconds
  std::int64_t durationMs = 0;
  std::vector<RaisedAlarm> raised;  // the first kMaxRaisedKept, in the order published
};
inline constexpr std::size_t kMaxRaisedKept = 50;

// What `quorvelctl status` shows.
struct StatusFacts {
  bool running = false;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> since;  // Unix seconds of the agent's start
  bool connected = false;
  std::optional<std::string> broker;  // "host:port" ("[addr]:port" for IPv6)
  std::optional<std::string> serverId;
  std::string version;
  std::optional<CycleRecord> lastCycle;
  std::size_t blocks = 0;
  std::size_t outbox = 0;
  std::vector<std::string> problems;  // what could not be read, for the administrator
};

// Pure: the status document (control_handler.h).
Json statusJson(const StatusFacts& facts);

// The counts of a status, whoever asks: the ledger's entries and the outbox's events. A
// failure leaves its count at 0 and adds its text to the problems.
void countBlocksAndOutbox(StatusFacts& facts, const std::string& ledger, const ControlSeams& seams);

// "host:port", or "[host]:port" when the host is an IPv6 address.
std::string brokerAddress(const std::string& host, int port);

struct AgentControlDeps {
  const Clock& clock;
  DbPool& db;                                        // the agent's pool (thread-safe)
  std::string ledger = alarms::kTrunkBlocksFile;
  std::string socketDir = kControlDir;
  ControlSeams seams;                                // outbox, check, unblock: empty until wired
};

class AgentControl final : public ControlHandler {
 public:
  explicit AgentControl(AgentControlDeps deps);
  AgentControl(const AgentControl&) = delete;
  AgentControl& operator=(const AgentControl&) = delete;

  // Starts serving the control socket on a thread of its own. When the socket cannot be made
  // (another agent serves it, something else lies at its name) that is logged and the agent
  // goes on without it.
  void serve();

  // Facts the agent learns on its way up.
  void setBroker(std::string address);
  void setServerId(std::string id);
  void setConnected(bool connected);

  // Wraps the publisher the alarm cycle publishes through, so that the cycle's events are
  // recorded; the returned publisher forwards every event to `inner`. Call once, before the
  // first cycle; both must outlive the agent.
  core::EventPublisher& recordCycles(core::EventPublisher& inner);

  // While one lives, a cycle runs: it ends, and becomes the last cycle, when this goes away.
  class CycleScope {
   public:
    explicit CycleScope(AgentControl& control);
    ~CycleScope();
    CycleScope(const CycleScope&) = delete;
    CycleScope& operator=(const CycleScope&) = delete;

   private:
    AgentControl& control_;
    Clock::MonoTime started_;
  };
  CycleScope cycle() { return CycleScope(*this); }

  // ControlHandler
  Result<Json> status() override;
  Result<Json> blocks() override;
  Result<Json> testRoute(const std::string& number) override;
  Result<Json> unblock(const UnblockRequest& request) override;
  Result<Json> check() override;
  Result<Json> outbox() override;

 private:
  class Recorder final : public core::EventPublisher {
   public:
    explicit Recorder(AgentControl& control) : control_(control) {}
    // EventPublisher
    void publishEvent(std::string body) override;

    core::EventPublisher* inner = nullptr;

   private:
    AgentControl& control_;
  };

  AgentControlDeps deps_;
  const std::int64_t pid_;
  const std::int64_t since_;
  Recorder recorder_{*this};

  mutable std::mutex mutex_;  // guards what follows
  std::optional<std::string> broker_;
  std::optional<std::string> serverId_;
  bool connected_ = false;
  std::optional<CycleRecord> current_;  // the cycle that runs
  std::optional<CycleRecord> last_;     // the last one that ended

  std::unique_ptr<ControlServer> server_;
};

}  // namespace quorvel::control
