// The agent's control handler. Status is built from what the agent told it plus two counts read
// when asked (the ledger file, the outbox seam); blocks and test-route run the shared read-only
// queries on the agent's own database pool, on the control thread, so a slow database holds
// only the control socket. Recording a cycle costs one parse of each event it publishes (a few
// microseconds; a cycle publishes a handful).
#include "agent/control/agent_control.h"

#include <unistd.h>

#include <utility>

#include "agent/control/queries.h"
#include "common/log.h"
#include "common/version.h"

namespace quorvel::control {
namespace {

// An absent value becomes null rather than a missing key, so readers of the status find the same
// keys in every answer.
Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optionalNumber(const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace

Json statusJson(const StatusFacts& facts) {
  Json doc;
  doc["running"] = facts.running;
  doc["pid"] = optionalNumber(facts.pid);
  doc["since"] = optionalNumber(facts.since);
  doc["connected"] = facts.connected;
  doc["broker"] = optionalText(facts.broker);
  doc["server_id"] = optionalText(facts.serverId);
  doc["version"] = facts.version;
  // Null until a first cycle has finished, while last_cycle_raised is then an empty array.
  doc["last_cycle"] = facts.lastCycle ? Json(facts.lastCycle->startedAt) : Json(nullptr);
  doc["last_cycle_ms"] = facts.lastCycle ? Json(facts.lastCycle->durationMs) : Json(nullptr);
  Json raised = Json::array();
  if (facts.lastCycle) {
    for (const RaisedAlarm& a : facts.lastCycle->raised) {
      raised.push_back(Json{{"type", a.type}, {"item", a.item}, {"value", a.value}});
    }
  }
  doc["last_cycle_raised"] = std::move(raised);
  doc["blocks"] = facts.blocks;
  doc["outbox"] = facts.outbox;
  doc["problems"] = facts.problems;
  return doc;
}

// Each count fails on its own: the error text joins `problems`, the field keeps its earlier value,
// and the status is still answered.
void countBlocksAndOutbox(StatusFacts& facts, const std::string& ledger, const ControlSeams& seams) {
  if (auto blocks = readLedger(ledger)) {
    facts.blocks = blocks->size();
  } else {
    facts.problems.push_back(blocks.error().text);
  }
  if (auto outbox = callOutboxCount(seams)) {
    facts.outbox = *outbox;
  } else {
    facts.problems.push_back("the outbox: " + outbox.error().text);
  }
}

std::string brokerAddress(const std::string& host, int port) {
  // A colon in the host marks an IPv6 address, whose own colons would run into the port: "::1"
  // with port 5672 gives "[::1]:5672", while "mq" gives "mq:5672". The host must come without
  // brackets.
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// since_ reads the member deps_, not the moved-from parameter, so deps_ has to be declared before
// it in the class.
AgentControl::AgentControl(AgentControlDeps deps)
    : deps_(std::move(deps)), pid_(::getpid()), since_(unixSeconds(deps_.clock.wallTime())) {}

void AgentControl::serve() {
  auto server = ControlServer::start(deps_.socketDir, kControlSocketName, *this);
  // Failing to open the socket is only logged; the caller is not told and carries on without it.
  if (!server) {
    log::printf(" [!] %s: %s", "No control socket for quorvelctl", server.error().text.c_str());
    return;
  }
  server_ = std::move(*server);
}

void AgentControl::setBroker(std::string address) {
  std::lock_guard lock(mutex_);
  broker_ = std::move(address);
}

void AgentControl::setServerId(std::string id) {
  std::lock_guard lock(mutex_);
  serverId_ = std::move(id);
}

void AgentControl::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

core::EventPublisher& AgentControl::recordCycles(core::EventPublisher& inner) {
  // The recorder keeps a pointer, so `inner` must outlive its use. It is set without the mutex, so
  // this call belongs before events are published through the recorder.
  recorder_.inner = &inner;
  return recorder_;
}

void AgentControl::Recorder::publishEvent(std::string body) {
  {
    // The lock covers the recording only and is released before the event is passed on, so a slow
    // publisher does not hold up a status request.
    std::lock_guard lock(control_.mutex_);
    if (control_.current_) {
      CycleRecord& cycle = *control_.current_;
      const Json event = Json::parse(body, nullptr, false);
      // Once kMaxRaisedKept events are kept, further ones are still published but no longer
      // recorded. A body that is not a JSON object is treated the same way.
      if (cycle.raised.size() < kMaxRaisedKept && event.is_object()) {
        // A missing or non-string field becomes an empty text, so an odd event is still listed.
        auto text = [&](const char* key) {
          auto it = event.find(key);
          return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        cycle.raised.push_back(RaisedAlarm{text("type"), text("item"), text("value")});
      }
    }
  }
  if (inner != nullptr) inner->publishEvent(std::move(body));
}

// The duration comes from the monotonic clock, so a change of the system time cannot distort it;
// the wall clock only supplies the start time shown.
AgentControl::CycleScope::CycleScope(AgentControl& control)
    : control_(control), started_(control.deps_.clock.monotonicTime()) {
  std::lock_guard lock(control_.mutex_);
  control_.current_ = CycleRecord{unixSeconds(control_.deps_.clock.wallTime()), 0, {}};
}

AgentControl::CycleScope::~CycleScope() {
  // Taken before the lock, so that waiting for the mutex does not count as cycle time.
  const auto took = control_.deps_.clock.monotonicTime() - started_;
  std::lock_guard lock(control_.mutex_);
  if (!control_.current_) return;
  control_.current_->durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // last_ is replaced only here, when the cycle ends, so status never shows a half-recorded one.
  control_.last_ = std::move(control_.current_);
  // A moved-from optional still holds a value. Without the reset, the recorder would go on adding
  // events between cycles.
  control_.current_.reset();
}

Result<Json> AgentControl::status() {
  StatusFacts facts;
  facts.running = true;
  facts.pid = pid_;
  facts.since = since_;
  facts.version = kVersion;
  {
    // Only the copies are made under the lock; the ledger and the outbox are read afterwards, so
    // slow reads do not block the setters or the recorder.
    std::lock_guard lock(mutex_);
    facts.connected = connected_;
    facts.broker = broker_;
    facts.serverId = serverId_;
    facts.lastCycle = last_;
  }
  countBlocksAndOutbox(facts, deps_.ledger, deps_.seams);
  return statusJson(facts);
}

Result<Json> AgentControl::blocks() {
  auto ledger = readLedger(deps_.ledger);
  // Unlike status, this request fails as a whole when the ledger cannot be read, and does so
  // before the database is queried.
  if (!ledger) return tl::unexpected(ledger.error());
  return blockRows(*ledger, trunkNamesFrom(deps_.db));
}

// The qualified name is needed: a plain testRoute would find this member and hide the free
// function.
Result<Json> AgentControl::testRoute(const std::string& number) { return control::testRoute(deps_.db, number); }

Result<Json> AgentControl::unblock(const UnblockRequest& request) { return callUnblock(deps_.seams, request); }

Result<Json> AgentControl::check() { return callCheck(deps_.seams); }

Result<Json> AgentControl::outbox() { return callOutbox(deps_.seams); }

}  // namespace quorvel::control
