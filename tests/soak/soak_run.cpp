/*
 * Runs several sandboxed agents against the test broker and database, throws random faults, makes
 * random changes, and judges whether the events that were due arrived. runSoak checks its
 * surroundings, then takes one Soak through setUp, runFaults, settle, endBlocks, finalChecks and
 * outcome, in that order. The phases share tick(), which restarts ended agents, reads their
 * process lookups, collects what EventTap received and ends faults that are over. What happens is
 * appended to books_, which judge() reads at the end. Slow server commands run on Task threads;
 * the books are touched by the main thread alone.
 */
#include "tests/soak/soak_run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "agent/alarms/alert_config_json.h"
#include "agent/alarms/trunk_blocks.h"
#include "amqp/connection.h"
#include "common/base64.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/harness_env.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace fs = std::filesystem;

namespace quorvel::soak {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxAgents = 8;
constexpr int kProcesses = 2;
constexpr int kPartitions = 2;
constexpr int kRoutes = 2;
// Trunk ids leave room for ten per agent: kRoutes * kTrunksPerRoute must not exceed 10, or the ids
// of agent 0 run into those of agent 1, which start at 7010.
constexpr int kTrunksPerRoute = 2;
constexpr int kPagesPerPartition = 1000;  // a tmpfs of 4000 KiB
constexpr int kPartitionThreshold = 90;
constexpr int kRouteThreshold = 2;  // three calls cross it
constexpr int kRouteMinutes = 2880;
constexpr const char* kEmail = "soak@example.com";
constexpr const char* kQueue = "quorvel_soak_events";
constexpr const char* kTable = "quorvel_soak";
constexpr const char* kCdrSource = "quorvel-soak";
constexpr const char* kSoakDir = "/var/lib/quorvel-soak";  // inside each sandbox
constexpr const char* kAsteriskDir = "/usr/share/quorvel-test/asterisk";  // the stand-in's default
constexpr const char* kBlocksFile = "/var/lib/quorvel/trunk-blocks.json";
// supervise() looks for this text in an agent's standard error to decide that the run serves. If
// the agent's wording changes, no run ever counts as ready and setUp gives up after
// kFirstStartLimit.
constexpr const char* kReady = " [*] Awaiting requests";
constexpr auto kTick = 100ms;
constexpr auto kFirstStartLimit = 60s;
constexpr auto kRestoreLimit = 150s;  // a restoration that meets a hanging CLI is tried again after 60 s
constexpr auto kAfterRestartLimit = 120s;

// At namespace scope because the signal handler, a lambda without captures, has to reach it. The
// waiting loops test it on each round, so a signal ends the phases early but still lets the
// clean-up run.
std::atomic<bool> interrupted{false};

Millis nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Agent 3 gets 127.0.1.103. The address is the agent's identity on the network: its hosts file,
// the nftables rules and the search for its broker connection all depend on this one function
// giving the same answer.
std::string address(int agent) { return "127.0.1." + std::to_string(100 + agent); }

// A job that takes seconds (a services.sh or rabbitmqctl call), run beside the main loop: the
// main loop must go on supervising, and it alone may start sandboxed programs.
class Task {
 public:
  // Destroying a joinable std::thread ends the program, so the destructor waits for the job. A job
  // may therefore delay destruction for as long as its command takes.
  ~Task() { wait(); }
  // Waits for an earlier job first, which would block the main loop; callers avoid that by
  // starting a job only from the kIdle or kTaken state. done_ is cleared before the thread exists,
  // so busy() cannot miss a job that has just begun.
  void run(std::function<std::string()> job) {
    wait();
    done_ = false;
    thread_ = std::thread([this, job = std::move(job)] {
      std::string failure = job();
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      // Set last, after the text is stored: a reader that sees done_ true finds the failure text
      // of this job and not that of the one before.
      done_ = true;
    });
  }
  bool busy() const { return thread_.joinable() && !done_; }
  // True once, when a job has finished; `failure` gets what went wrong (empty: nothing).
  bool finished(std::string& failure) {
    // The join below makes the thread unjoinable, so the next call returns false here. That is
    // what delivers a result exactly once, and endFaults relies on it to advance its state by one
    // step per job.
    if (!thread_.joinable() || !done_) return false;
    thread_.join();
    std::lock_guard lock(mutex_);
    failure = failure_;
    return true;
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{true};
  std::mutex mutex_;
  std::string failure_;
};

// An empty string means success, the convention shared by nft(), the Task jobs and their callers.
// A command that could not be run and one that returned a non-zero status both give text that
// begins with `what`.
std::string statusText(const Result<test::CommandOutput>& out, const std::string& what) {
  if (!out) return what + ": " + out.error().text;
  if (out->status != 0) return what + ": status " + std::to_string(out->status) + ": " + out->err;
  return {};
}

// The service's side: a durable queue bound to logs_topic/alerts, consumed on a connection of
// its own from a task of its own, so that a receipt's time is when it arrived. The queue keeps
// what arrives while the connection is down (the broker frozen), and the consumer comes back.
class EventTap {
 public:
  explicit EventTap(amqp::AmqpEndpoint endpoint) : endpoint_(std::move(endpoint)) {
    endpoint_.connectTimeout = 5s;
    endpoint_.heartbeatSeconds = 10;
  }
  ~EventTap() { stop(); }

  // Declares the queue afresh (anything an earlier run left is dropped) and starts consuming.
  Status open() {
    auto connection = amqp::AmqpConnection::connect(endpoint_);
    if (!connection) return fail("event tap: " + connection.error().text);
    // The leftover queue is deleted on channel 2 because a channel error in AMQP closes the
    // channel it happened on. Whatever becomes of the deletion, channel 1 is still fresh for the
    // consumer.
    if (auto s = connection->openChannel(2); s) (void)connection->deleteQueue(2, kQueue);
    if (auto s = connection->openChannel(1); !s) return s;
    if (auto s = consumeOn(*connection); !s) return s;
    connection_.emplace(std::move(*connection));
    // Started once connection_ is filled. From here on the connection belongs to the loop thread,
    // and other threads reach the tap through the atomics and the locked list.
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // May be called twice, by cleanup() and again by the destructor: the second call finds nothing
  // to join. The thread notices stop_ between two steps, so the join can take as long as a wait or
  // a connection attempt.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Deletes the queue (after stop()).
  void remove() {
    // loop() closed its own connection when it ended, so the deletion needs a new one. If the
    // broker cannot be reached the queue stays, and the next open() drops it.
    auto connection = amqp::AmqpConnection::connect(endpoint_);
    if (!connection || !connection->openChannel(1)) return;
    (void)connection->deleteQueue(1, kQueue);
    connection->close();
  }

  std::vector<Delivery> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  int reconnects() const { return reconnects_; }

 private:
  // Used for the first connection and for each later one. Declaring an exchange, queue or binding
  // that already exists with the same arguments changes nothing in AMQP, so a reconnect finds the
  // queue with what gathered in it meanwhile.
  Status consumeOn(amqp::AmqpConnection& c) {
    if (auto s = c.declareExchange(1, "logs_topic", "topic", true, false); !s) return s;
    auto queue = c.declareQueue(1, kQueue, true, false, false);
    if (!queue) return fail("event tap: " + queue.error().text);
    if (auto s = c.bindQueue(1, kQueue, "logs_topic", "alerts"); !s) return s;
    auto tag = c.consume(1, kQueue, false);
    if (!tag) return fail("event tap: " + tag.error().text);
    return {};
  }

  // Each event is acknowledged at once. The broker cannot hand one over twice: it reads an
  // acknowledgement before it sees the connection end, and it sends nothing while it is frozen.
  void loop() {
    while (!stop_) {
      if (!connection_) {
        std::this_thread::sleep_for(500ms);
        auto c = amqp::AmqpConnection::connect(endpoint_);
        // A connection on which any of the three steps failed is dropped as a whole and tried
        // again after another 500 ms. connection_ is filled only with one that already consumes,
        // so reconnects_ counts completed returns and not attempts.
        if (!c || !c->openChannel(1) || !consumeOn(*c)) continue;
        connection_.emplace(std::move(*c));
        ++reconnects_;
        continue;
      }
      auto event = connection_->wait(200ms);
      // A closed channel or a cancelled consumer would leave a connection that looks alive and
      // delivers nothing. Dropping the whole connection sends all these cases down the one path at
      // the top of the loop that sets everything up again.
      if (!event || std::holds_alternative<amqp::ChannelClosed>(*event) ||
          std::holds_alternative<amqp::ConsumerCancelled>(*event)) {
        connection_.reset();
        continue;
      }
      auto* message = std::get_if<amqp::AmqpMessage>(&*event);
      if (message == nullptr) continue;
      // The time is taken before the acknowledgement and the lock, so that neither adds to the
      // measured delay between a change and its event.
      Delivery d{nowMs(), message->body};
      (void)connection_->ack(1, message->deliveryTag);
      std::lock_guard lock(mutex_);
      // A bound on memory if an agent floods the queue between two calls of take(). Events beyond
      // it are acknowledged but not recorded.
      if (received_.size() < 100000) received_.push_back(std::move(d));
    }
    if (connection_) connection_->close();
    connection_.reset();
  }

  amqp::AmqpEndpoint endpoint_;
  std::optional<amqp::AmqpConnection> connection_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::mutex mutex_;
  std::vector<Delivery> received_;
};

struct Trunk {
  std::string id;
  std::string limit;  // the original OUTMAXCHANS_ value
};

// `crossed` goes from false to true once and stays so for the whole soak: each route gives one
// crossing, and maybeChange passes over it afterwards.
struct Route {
  std::string name;
  std::string prefix;
  std::vector<Trunk> trunks;
  bool crossed = false;
};

// `percent` is both the fill level and the state: 0 means that a fill may come next, anything else
// that only emptying may. `filledAt` has a meaning only while percent is not 0.
struct Partition {
  std::string mount;  // inside the sandbox
  fs::path host;      // where the soak mounted it
  int percent = 0;    // 0: empty
  Millis filledAt = 0;
};

struct Process {
  std::string name;
  bool up = false;
  Millis toggledAt = 0;
};

// One agent and what its service manager (the soak) knows about it.
struct Agent {
  // Equal to the agent's position in agents_ and in books_.agents, because setUp creates the
  // agents in ascending order and makeAgent appends to both. endBlocks indexes books_.agents with
  // it.
  int index = 0;
  std::unique_ptr<test::AgentSandbox> sandbox;
  fs::path dir;  // host side: procs/, asterisk/, log/, parts/
  std::vector<Process> processes;
  std::vector<Partition> partitions;
  std::vector<Route> routes;
  int logins = 0;
  Millis lastLoginAt = 0;

  // Outlives the run: after an exit `run` is empty but this object stays, so its output can still
  // be read, until start() replaces it. Use `run`, not this, to ask whether the agent is up.
  std::optional<test::SandboxProcess> process;
  // An index and not a pointer, since Books::runs grows with each restart and may move its
  // elements.
  std::optional<size_t> run;  // index in Books::runs while it runs
  std::optional<SteadyClock::time_point> restartAt;
  std::string killedFor;  // set when the soak sent SIGKILL
  Millis killedAt = 0;
  std::vector<std::string> logs;  // standard error of every run, for the sanitizer check
  // lookupOffset counts the bytes of lookups.log already taken, and lookupRest holds the piece of
  // them after the last newline. Together they lose no line that was only half written when it was
  // read.
  std::uintmax_t lookupOffset = 0;
  std::string lookupRest;
  // 0 means the link is up. While it is not 0, dropFault holds the index of the open fault entry,
  // which endFaults dereferences without asking; set both together. hangUntil and hangFault follow
  // the same rule.
  Millis dropUntil = 0;  // its link dropped until then
  Millis hangUntil = 0;  // its CLI hanging until then
  std::optional<size_t> dropFault, hangFault;

  fs::path procs() const { return dir / "procs"; }
  fs::path asterisk() const { return dir / "asterisk"; }
  fs::path auditLog() const { return dir / "log" / "audit.log"; }
  // True from the moment supervise() saw the ready text until it saw the exit, so it can lag
  // behind the process by one round of the loop.
  bool serving(const Books& books) const { return run && books.runs[*run].ready != 0; }
};

// Owns all that a soak puts in place and removes it in the destructor, whichever phase was
// reached. It keeps references to the options and the environment, which must outlive it. Its
// methods run on the main thread; the Task jobs get by with env_ and values copied into them, so
// the books need no lock.
class Soak {
 public:
  Soak(const SoakOptions& options, const test::HarnessEnv& env, std::FILE* out)
      : options_(options), env_(env), out_(out), rng_(options.seed) {}
  ~Soak() { cleanup(); }

  Status setUp();
  void runFaults();
  void settle();
  void endBlocks();
  void finalChecks();
  SoakOutcome outcome();

 private:
  // ---- the main loop's round ----
  void tick();
  void supervise();
  void readLookups(Agent& a);
  void endFaults(bool all);
  void maybeFault();
  void maybeChange();
  void say(const std::string& text) {
    if (options_.verbose) std::fprintf(out_, "%s %s\n", at(books_, nowMs()).c_str(), text.c_str());
  }
  // Printed even when not verbose, and kept for outcome(). Reporting a problem does not stop the
  // soak, so one run can show several.
  void problem(const std::string& text) {
    problems_.push_back(text);
    std::fprintf(out_, "%s PROBLEM %s\n", at(books_, nowMs()).c_str(), text.c_str());
  }
  // Waits (ticking) until `done` or `limit`; false on the limit.
  bool tickUntil(const std::function<bool()>& done, std::chrono::seconds limit);

  // ---- set-up pieces ----
  Status makeAgent(int index);
  Status setUpDatabase();
  Status setUpRules();
  Status configure(Agent& a);
  void start(Agent& a);

  // ---- changes ----
  void toggle(Agent& a, Process& p);
  void login(Agent& a);
  void fill(Agent& a, Partition& p, int percent);
  void empty(Agent& a, Partition& p);
  bool cross(Agent& a, Route& r);
  void record(Agent& a, ChangeKind kind, const std::string& item, const std::string& value);

  // ---- faults ----
  size_t fault(const std::string& kind, int agent, Millis from, Millis to);
  std::string nft(const std::string& command);

  std::map<std::string, std::string> globalsOf(const Agent& a) const;
  void cleanup();

  const SoakOptions& options_;
  const test::HarnessEnv& env_;
  std::FILE* out_;
  std::mt19937_64 rng_;
  Books books_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::string> problems_;
  SoakFigures figures_;
  fs::path root_;
  std::vector<fs::path> mounts_;
  bool rules_ = false;
  bool databaseRows_ = false;
  std::optional<EventTap> tap_;
  std::optional<rpc::RpcClient> client_;

  // A freeze goes kIdle, kTaking, kTaken, kGiving and back to kIdle; a closed connection goes from
  // kTaking straight to kIdle. kTaking and kGiving mean that a Task is at work. New faults start
  // from kIdle alone, so a freeze and a thaw of the same server cannot overlap.
  enum class Server { kIdle, kTaking, kTaken, kGiving };  // a fault on the broker or the database
  Server broker_ = Server::kIdle;
  Server database_ = Server::kIdle;
  Task brokerTask_, databaseTask_;
  Millis brokerUntil_ = 0, databaseUntil_ = 0;
  std::string brokerKind_;
  std::optional<size_t> brokerFault_, databaseFault_;
  Millis nextFault_ = 0, nextChange_ = 0;
  bool ending_ = false;  // the faults are over: end those that still go on
  bool cleaned_ = false;
  SteadyClock::time_point began_ = SteadyClock::now();
};

// Both ends are included: uniform(rng, 0, 1) gives 0 or 1, and callers that pick an element pass
// size - 1 as the upper end.
int uniform(std::mt19937_64& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// ---- set-up ---------------------------------------------------------------------------------

Status Soak::setUp() {
  // Set before anything that can call say() or problem(), as the printed times count from it.
  books_.origin = nowMs();
  char pattern[] = "/tmp/quorvel-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  root_ = pattern;
  if (auto s = setUpRules(); !s) return s;
  if (auto s = setUpDatabase(); !s) return s;
  for (int i = 0; i < options_.agents; ++i) {
    if (auto s = makeAgent(i); !s) return s;
  }
  // The queue has to be bound before any agent starts: a topic exchange drops a message for which
  // no queue is bound, and an event raised during start-up would later look lost.
  tap_.emplace(test::endpointOf(env_));
  if (auto s = tap_->open(); !s) return s;
  auto client = rpc::RpcClient::connect(test::endpointOf(env_));
  if (!client) return fail("client: " + client.error().text);
  client_.emplace(std::move(*client));

  // All agents are started before the first wait, so they come up side by side. The ticks spent
  // waiting for one agent also supervise the others and read their lookups.
  for (auto& a : agents_) start(*a);
  for (auto& a : agents_) {
    Agent& agent = *a;
    if (!tickUntil([&] { return agent.serving(books_); }, std::chrono::duration_cast<std::chrono::seconds>(kFirstStartLimit))) {
      return fail("agent " + std::to_string(agent.index) + " did not start:\n" +
                  (agent.process ? agent.process->stderrText() : std::string()));
    }
    // Follows the wait for serving because the configuration travels as a request that the agent
    // itself answers.
    if (auto s = configure(agent); !s) return s;
  }
  say("set up: " + std::to_string(options_.agents) + " agents serving, seed " + std::to_string(options_.seed));
  return {};
}

Status Soak::setUpRules() {
  // Delete a table an interrupted run left; there is none the first time.
  (void)test::runCommand({"nft", "delete", "table", "inet", kTable});
  std::string rules = "table inet " + std::string(kTable) +
                      " {\n"
                      "  set dropped { type ipv4_addr; }\n"
                      "  chain nat_out { type nat hook output priority -100; policy accept;\n";
  for (int i = 0; i < options_.agents; ++i) {
    rules += "    ip daddr " + address(i) + " tcp dport " + std::to_string(env_.brokerPort) + " dnat ip to 127.0.0.1:" +
             std::to_string(env_.brokerPort) + "\n";
  }
  rules += "  }\n  chain nat_post { type nat hook postrouting priority 100; policy accept;\n";
  for (int i = 0; i < options_.agents; ++i) {
    rules += "    ct original ip daddr " + address(i) + " snat ip to " + address(i) + "\n";
  }
  rules += "  }\n  chain drop_out { type filter hook output priority 0; policy accept;\n"
           "    ct original ip daddr @dropped drop\n  }\n}\n";
  auto out = test::runCommand({"nft", "-f", "-"}, rules);
  if (std::string failed = statusText(out, "nft"); !failed.empty()) return fail(failed);
  // Set only after success: nft applies a file as one transaction, so a refused rule set leaves no
  // table to delete.
  rules_ = true;
  return {};
}

Status Soak::setUpDatabase() {
  const std::string pid = std::to_string(::getpid());
  // Patterns and trunk links go before the routes, because their rows are found through the route
  // names. The rows of any earlier soak match too, whatever process id its names carry.
  std::string sql =
      "DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN "
      "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'soak-%');"
      "DELETE FROM asterisk.outbound_route_trunks WHERE route_id IN "
      "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'soak-%');"
      "DELETE FROM asterisk.outbound_routes WHERE name LIKE 'soak-%';"
      "DELETE FROM asterisk.trunks WHERE channelid LIKE 'soak-%';"
      "DELETE FROM asteriskcdrdb.cdr WHERE src='" + std::string(kCdrSource) + "';";
  // Set before the statements run, since a script that fails halfway may already have inserted
  // rows that cleanup() must delete.
  databaseRows_ = true;
  for (int i = 0; i < options_.agents; ++i) {
    for (int r = 0; r < kRoutes; ++r) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "77%02d%d", i, r);
      const std::string name = "soak-" + pid + "-a" + std::to_string(i) + "r" + std::to_string(r);
      // The route's id is assigned by the database, so the pattern and the trunk links are
      // inserted through a SELECT on the route's name. That needs a name no other route has, which
      // the process id, agent and route numbers provide.
      sql += "INSERT INTO asterisk.outbound_routes (name) VALUES ('" + name + "');"
             "INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
             "SELECT route_id, '" + prefix + "', 'XX' FROM asterisk.outbound_routes WHERE name='" + name + "';";
      for (int k = 0; k < kTrunksPerRoute; ++k) {
        // Agent 3, route 1, trunk 0 gives 7000 + 30 + 2 + 0 = 7032. makeAgent and this method
        // compute ids, names and prefixes separately; the two must stay identical, or the agent's
        // trunk limits belong to trunks the database does not link to its routes.
        const std::string id = std::to_string(7000 + 10 * i + kTrunksPerRoute * r + k);
        sql += "INSERT IGNORE INTO asterisk.trunks (trunkid, tech, channelid) VALUES (" + id + ", 'sip', 'soak-" + id +
               "');"
               "INSERT INTO asterisk.outbound_route_trunks (route_id, trunk_id, seq) SELECT route_id, " + id + ", " +
               std::to_string(k) + " FROM asterisk.outbound_routes WHERE name='" + name + "';";
      }
    }
  }
  auto out = env_.runMysql(sql);
  if (std::string failed = statusText(out, "database set-up"); !failed.empty()) return fail(failed);
  return {};
}

Status Soak::makeAgent(int index) {
  auto agent = std::make_unique<Agent>();
  Agent& a = *agent;
  a.index = index;
  a.dir = root_ / ("agent" + std::to_string(index));
  a.sandbox = std::make_unique<test::AgentSandbox>(env_, "soak" + std::to_string(index));
  test::Sandbox& box = a.sandbox->box();
  std::error_code ec;
  for (const char* sub : {"procs", "asterisk", "log"}) fs::create_directories(a.dir / sub, ec);
  if (ec) return fail("cannot create " + a.dir.string() + ": " + ec.message());

  // The broker at an address of its own (the certificate's name resolves to it).
  box.put("/etc/hosts", address(index) + " localhost\n");

  // The process lookup: flag files and the record of every lookup.
  box.put("/usr/sbin/pidof", test::readFile(QUORVEL_SOAK_PIDOF), 0755);
  box.bind(a.procs().string(), std::string(kSoakDir) + "/procs");
  for (int p = 0; p < kProcesses; ++p) {
    // The starting state is drawn at random, so some processes are already down at the first
    // cycle. The flag file is what "up" means to the lookup: present for up, absent for down.
    Process process{"qvsoak" + std::to_string(index) + "p" + std::to_string(p), uniform(rng_, 0, 1) == 1, 0};
    if (process.up) std::ofstream(a.procs() / (process.name + ".up"));
    a.processes.push_back(process);
  }

  // The Asterisk CLI stand-in with its samples and this agent's trunk limits.
  box.install(QUORVEL_TEST_STANDINS "/asterisk", "/usr/sbin/asterisk");
  for (const auto& sample : fs::directory_iterator(QUORVEL_TEST_FIXTURES "/asterisk")) {
    fs::copy_file(sample.path(), a.asterisk() / sample.path().filename(), fs::copy_options::overwrite_existing, ec);
  }
  box.bind(a.asterisk().string(), kAsteriskDir);
  std::string globals;
  const std::string pid = std::to_string(::getpid());
  for (int r = 0; r < kRoutes; ++r) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "77%02d%d", index, r);
    Route route{"soak-" + pid + "-a" + std::to_string(index) + "r" + std::to_string(r), prefix, {}, false};
    for (int k = 0; k < kTrunksPerRoute; ++k) {
      // A limit is 2 to 30 and never 0, so a 0 seen later in globals.state can only mean a block.
      Trunk t{std::to_string(7000 + 10 * index + kTrunksPerRoute * r + k), std::to_string(uniform(rng_, 2, 30))};
      globals += "OUTMAXCHANS_" + t.id + "=" + t.limit + "\n";
      route.trunks.push_back(t);
    }
    a.routes.push_back(route);
  }
  // Written after the samples are copied, so this agent's limits replace a sample of the same
  // name.
  std::ofstream(a.asterisk() / "globals.state") << globals;

  // The audit log, with one login already there (the first cycle takes it as seen).
  std::ofstream(a.auditLog())
      << "[Jan 2 03:04:05] LOGIN admin: Web Interface login successful. Accepted request for admin from 10.0.0.1.\n";
  box.bind((a.dir / "log").string(), "/var/log/quorvel");

  // Two partitions of 1000 pages each.
  for (int p = 0; p < kPartitions; ++p) {
    Partition part{std::string(kSoakDir) + "/p" + std::to_string(p), a.dir / "parts" / ("p" + std::to_string(p)), 0, 0};
    fs::create_directories(part.host, ec);
    if (::mount("tmpfs", part.host.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4000k,mode=0755") != 0) {
      return fail("cannot mount a tmpfs on " + part.host.string() + ": " + std::strerror(errno));
    }
    // Remembered as soon as the mount succeeds, so cleanup() unmounts it even if a later step of
    // the set-up fails.
    mounts_.push_back(part.host);
    box.bind(part.host.string(), part.mount);
    a.partitions.push_back(part);
  }

  // The last process is the marker: its lookup shows that a cycle got through the others.
  // configure() sends the processes in this same order, and changing one without the other would
  // make a cycle look finished too soon.
  books_.agents.push_back(AgentBook{a.sandbox->serverId(), kEmail, a.processes.back().name});
  for (const Process& p : a.processes) {
    // The starting states are entered as changes, so that judge() has a state for each process
    // before the first toggle. They bypass record() and so do not count in the figures.
    books_.changes.push_back(Change{nowMs(), index, ChangeKind::kProcess, p.name, p.up ? "up" : "down"});
  }
  agents_.push_back(std::move(agent));
  return {};
}

// The alert configuration of the soak: this agent's processes, partitions (every other one at
// 100 %, which nothing exceeds), routes, every hour of every day open, logins watched.
Status Soak::configure(Agent& a) {
  // Starts from the agent's present configuration and replaces parts of it, so settings the soak
  // does not care about go back as they came.
  auto reply = client_->call(a.sandbox->serverId(), "getalertconfig", 30s);
  if (!reply) return fail("getalertconfig: " + reply.error().text);
  auto config = alarms::decodeAlertConfig(reply->body);
  if (!config) return fail("getalertconfig: " + config.error().text + ": " + reply->body);
  config->Email = kEmail;
  std::vector<alarms::PartitionItem> partitions;
  for (const Partition& p : a.partitions) partitions.push_back({p.mount, kPartitionThreshold});
  if (config->Partitions) {
    for (const auto& item : *config->Partitions) {
      if (std::none_of(a.partitions.begin(), a.partitions.end(), [&](const Partition& p) { return p.mount == item.Mount; })) {
        partitions.push_back({item.Mount, 100});
      }
    }
  }
  config->Partitions = partitions;
  std::vector<alarms::ProcessItem> processes;
  // The list is replaced as a whole. Leaving other processes in it could put lookups after the
  // marker, and the books take the marker as the end of a cycle.
  for (const Process& p : a.processes) processes.push_back({p.name, true});
  config->Processes = processes;
  std::vector<alarms::RouteItem> routes;
  for (const Route& r : a.routes) routes.push_back({r.name, kRouteThreshold, 0, kRouteMinutes, 1, true});
  config->Routes = routes;  // the other agents' routes stay out (the next start adds them, disabled)
  std::vector<alarms::OpenItem> hours;
  // Minutes 0 to 1439 cover a day of 24 * 60 minutes, so a crossing falls into open hours at
  // whatever time the soak runs; cross() records the word "open" on that ground.
  for (int day = 1; day <= 7; ++day) hours.push_back({day, 0, 1439});
  config->OpenHours = hours;
  config->WebLogin = true;
  auto text = alarms::encodeAlertConfig(*config);
  if (!text) return fail("encode: " + text.error().text);
  // Base64 turns the JSON into one word without spaces or quotes, so it fits behind the command
  // name.
  auto put = client_->call(a.sandbox->serverId(), "putalertconfig " + base64Encode(*text), 30s);
  if (!put || put->body != "ok") return fail("putalertconfig: " + (put ? put->body : put.error().text));
  return {};
}

void Soak::start(Agent& a) {
  // The old process object goes before the sandbox starts the next one, so the two do not exist at
  // the same time. Clearing killedFor below matters as much: left set, it would explain away the
  // next exit as a kill.
  a.process.reset();
  a.process.emplace(a.sandbox->start());
  a.restartAt.reset();
  a.killedFor.clear();
  a.run = books_.runs.size();
  // ready and end are 0 for "not yet". supervise() fills them in, and serving() tests ready
  // against 0.
  books_.runs.push_back(Run{a.index, a.process->pid(), nowMs(), 0, 0, {}});
  a.logs.push_back(a.process->stderrPath());
}

// ---- the main loop --------------------------------------------------------------------------

bool Soak::tickUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!interrupted) {
    // Ticks before it asks, so `done` sees fresh books and is tried at least once even with a
    // limit of zero. An interrupt also returns false, so a caller that reports a problem on false
    // does so after a signal too.
    tick();
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kTick);
  }
  return false;
}

void Soak::tick() {
  supervise();
  for (auto& a : agents_) readLookups(*a);
  if (tap_) {
    for (Delivery& d : tap_->take()) books_.deliveries.push_back(std::move(d));
  }
  endFaults(false);
}

void Soak::supervise() {
  const Millis now = nowMs();
  for (auto& agent : agents_) {
    Agent& a = *agent;
    if (a.run) {
      // This reference must not be used beyond the block: start() further down appends to the same
      // vector and may move it.
      Run& run = books_.runs[*a.run];
      // Asked before the log is searched. If the process had already ended, its output is complete
      // by then, so a ready text written just before the exit is still found.
      const bool ended = !a.process->running();
      if (run.ready == 0 && a.process->countLog(kReady) > 0) run.ready = now;
      if (ended) {
        const auto status = a.process->waitExit(0ms);
        const std::string log = a.process->stderrText();
        std::string last;
        {
          std::istringstream lines(log);
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) last = line;
          }
        }
        std::ostringstream how;
        if (!a.killedFor.empty()) {
          how << "killed (" << a.killedFor << ")";
          // The time of the signal, not the time the loop noticed the exit: the verdict weighs
          // whether a run lived long enough after a cycle, and a late end would demand events the
          // run had no time to send.
          run.end = a.killedAt;
          ++(a.killedFor == "fault" ? figures_.restartsAfterKill : figures_.restartsAfterBlockEnd);
        } else {
          if (status) how << *status;
          how << ": " << last.substr(0, 160);
          run.end = now;
          // Both signs are needed, exit status 1 and the text, as a start that fails for another
          // reason may also end with 1.
          const bool lostBroker = status && *status == 1 && log.find("connection closed <nil>") != std::string::npos;
          if (run.ready == 0) {
            ++figures_.failedStarts;
          } else if (lostBroker) {
            ++figures_.restartsAfterLoss;
          }
          // An agent ends only on a lost broker (status 1); one that served must have lost it
          // to a fault of the soak on its link, going on or over within the last minute.
          bool explained = false;
          // A fault that ended at 70 s still explains an exit up to 130 s, since an agent may
          // notice a dead link late; `to` of 0 is a fault still going on. Faults for agent -1 hit
          // everyone.
          for (const Fault& f : books_.faults) {
            if ((f.agent < 0 || f.agent == a.index) &&
                (f.kind == "close" || f.kind == "freeze-broker" || f.kind == "drop-link") && f.from <= now &&
                (f.to == 0 || f.to + 60000 >= now)) {
              explained = true;
            }
          }
          // Any status but 1 is a problem even for a run that never served. Status 1 before
          // serving is a failed start, which is counted and tried again, because the broker may be
          // out of reach at that moment.
          if (!status || !(*status == 1)) {
            problem("agent " + std::to_string(a.index) + " pid " + std::to_string(run.pid) + " ended with " + how.str());
          } else if (run.ready != 0 && (!lostBroker || !explained)) {
            problem("agent " + std::to_string(a.index) + " pid " + std::to_string(run.pid) +
                    " ended with no fault on its link to explain it: " + how.str());
          }
        }
        run.ending = how.str();
        a.run.reset();
        a.restartAt = SteadyClock::now() + options_.restartDelay;
        say("agent " + std::to_string(a.index) + " pid " + std::to_string(run.pid) + " ended: " + run.ending);
      }
    }
    // Also reached in the round that saw the exit, so a delay of zero restarts at once. The first
    // starts are made by setUp directly and are not counted as restarts.
    if (!a.run && a.restartAt && SteadyClock::now() >= *a.restartAt) {
      start(a);
      ++figures_.restarts;
    }
  }
}

void Soak::readLookups(Agent& a) {
  // A few lines a cycle: reading the whole file again costs nothing.
  const std::string all = test::readFile((a.procs() / "lookups.log").string());
  if (all.size() <= a.lookupOffset) return;
  a.lookupRest += all.substr(static_cast<size_t>(a.lookupOffset));
  a.lookupOffset = all.size();
  size_t begin = 0;
  for (size_t end = a.lookupRest.find('\n'); end != std::string::npos; end = a.lookupRest.find('\n', begin)) {
    // A line holds seconds, pid, name and 0 or 1. From "12.5 100 qvsoak0p0 1" comes a lookup at
    // 12500 ms by pid 100 that answered up. A complete line that does not parse is skipped.
    std::istringstream line(a.lookupRest.substr(begin, end - begin));
    begin = end + 1;
    double seconds = 0;
    int pid = 0;
    std::string name;
    int up = 0;
    if (!(line >> seconds >> pid >> name >> up)) continue;
    books_.lookups.push_back(Lookup{static_cast<Millis>(seconds * 1000.0), a.index, pid, name, up == 1});
  }
  // Drops the lines just handled; what follows the last newline waits for the next round.
  a.lookupRest.erase(0, begin);
}

// Gives back the entry's index so that the caller can fill in `to` when the fault ends. Entries
// are never removed, so the index stays right. "block-end" is entered for the verdict but not
// counted, being a planned stop and not a random fault.
size_t Soak::fault(const std::string& kind, int agent, Millis from, Millis to) {
  books_.faults.push_back(Fault{from, to, agent, kind});
  if (kind != "block-end") {
    ++figures_.faults;
    ++figures_.faultsByKind[kind];
  }
  return books_.faults.size() - 1;
}

std::string Soak::nft(const std::string& command) {
  // Cut at white space with no quoting, so the braces around an address must stand as words of
  // their own, as the callers write them.
  std::vector<std::string> argv{"nft"};
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  return statusText(test::runCommand(argv), "nft " + command);
}

void Soak::endFaults(bool all) {
  // ending_ keeps this true on the later ticks. A freeze still in kTaking when the faults end
  // cannot be thawed yet; once it reaches kTaken, the next check thaws it without waiting for its
  // planned end.
  all = all || ending_;
  const Millis now = nowMs();
  std::string failure;
  // The broker.
  if (brokerTask_.finished(failure)) {
    if (!failure.empty()) problem(failure);
    // A failed freeze is reported but still moves on to kTaken, so that a thaw follows in any
    // case: the command may have taken effect in part.
    if (broker_ == Server::kTaking && brokerKind_ == "freeze-broker") {
      broker_ = Server::kTaken;
      say("broker frozen until " + at(books_, brokerUntil_));
    } else {
      // Reached when a thaw or a forced close has finished. The fault ends now, not when the thaw
      // was asked for, since agents suffered from it until then.
      if (brokerFault_) books_.faults[*brokerFault_].to = now;
      broker_ = Server::kIdle;
      brokerFault_.reset();
    }
  }
  if (broker_ == Server::kTaken && (all || now >= brokerUntil_)) {
    broker_ = Server::kGiving;
    say("broker thawing");
    brokerTask_.run([this] {
      auto s = env_.runServices("thaw-broker");
      return s ? std::string() : s.error().text;
    });
  }
  // The database.
  if (databaseTask_.finished(failure)) {
    if (!failure.empty()) problem(failure);
    if (database_ == Server::kTaking) {
      database_ = Server::kTaken;
      say("database frozen until " + at(books_, databaseUntil_));
    } else {
      if (databaseFault_) books_.faults[*databaseFault_].to = now;
      database_ = Server::kIdle;
      databaseFault_.reset();
    }
  }
  if (database_ == Server::kTaken && (all || now >= databaseUntil_)) {
    database_ = Server::kGiving;
    say("database thawing");
    databaseTask_.run([this] {
      auto s = env_.runServices("thaw-mysql");
      return s ? std::string() : s.error().text;
    });
  }
  // Each agent's link and CLI.
  for (auto& agent : agents_) {
    Agent& a = *agent;
    if (a.dropUntil != 0 && (all || now >= a.dropUntil)) {
      if (std::string f = nft("delete element inet " + std::string(kTable) + " dropped { " + address(a.index) + " }");
          !f.empty()) {
        problem(f);
      }
      // The real end replaces the 0 in the entry. It can be earlier than dropUntil when all faults
      // are ended together.
      books_.faults[*a.dropFault].to = now;
      a.dropUntil = 0;
      say("agent " + std::to_string(a.index) + ": link back");
    }
    if (a.hangUntil != 0 && (all || now >= a.hangUntil)) {
      std::error_code ec;
      fs::remove(a.asterisk() / "HANG", ec);
      books_.faults[*a.hangFault].to = now;
      a.hangUntil = 0;
      say("agent " + std::to_string(a.index) + ": CLI answers again");
    }
  }
}

void Soak::maybeFault() {
  const Millis now = nowMs();
  if (now < nextFault_) return;
  // The next time is set before a fault is chosen, so a choice that cannot be carried out now uses
  // up its turn. Real gaps between faults can therefore be longer than 20 s.
  nextFault_ = now + uniform(rng_, 5000, 20000);
  Agent& a = *agents_[static_cast<size_t>(uniform(rng_, 0, options_.agents - 1))];
  const std::string who = "agent " + std::to_string(a.index);
  // Weights: kill 3, close 2, freeze-broker 2, drop-link 2, freeze-db 2, hang-cli 2.
  static const char* const kKinds[] = {"kill", "kill", "kill", "close", "close", "freeze-broker", "freeze-broker",
                                       "drop-link", "drop-link", "freeze-db", "freeze-db", "hang-cli", "hang-cli"};
  const std::string kind = kKinds[uniform(rng_, 0, static_cast<int>(std::size(kKinds)) - 1)];
  if (kind == "kill") {
    // Only a current run is required, not a serving one, so a kill may also hit an agent in the
    // middle of its start.
    if (!a.run) return;
    a.killedFor = "fault";
    a.killedAt = now;
    a.process->sendSignal(SIGKILL);
    fault("kill", a.index, now, now);
    say(who + ": SIGKILL to pid " + std::to_string(a.process->pid()));
  } else if (kind == "close") {
    if (broker_ != Server::kIdle || !a.serving(books_)) return;
    // A closed connection takes the broker's state as well: the list and close commands need a
    // broker that answers, so it must not be frozen while they run.
    broker_ = Server::kTaking;
    brokerKind_ = kind;
    brokerFault_ = fault("close", a.index, now, now);
    say(who + ": the broker closes its connection");
    // The index is copied because the job outlives this call. Connections of the tap and the
    // client have another peer host and are passed over; an agent with several connections loses
    // all of them.
    brokerTask_.run([this, index = a.index] {
      // close_connection names a connection by its process id.
      auto list = env_.runRabbitmqctl({"-q", "list_connections", "pid", "peer_host"});
      if (std::string f = statusText(list, "list_connections"); !f.empty()) return f;
      for (const auto& row : test::rabbitmqctlRows(list->out)) {
        if (row.size() < 2 || row[1] != address(index)) continue;
        auto closed = env_.runRabbitmqctl({"close_connection", row[0], "soak: the broker closes this connection"});
        if (std::string f = statusText(closed, "close_connection"); !f.empty()) return f;
      }
      return std::string();
    });
  } else if (kind == "freeze-broker") {
    if (broker_ != Server::kIdle) return;
    broker_ = Server::kTaking;
    brokerKind_ = kind;
    // Counted from the decision, not from the moment the freeze takes hold, so a slow command
    // shortens the time the broker is really frozen.
    brokerUntil_ = now + uniform(rng_, 5000, 35000);
    brokerFault_ = fault("freeze-broker", -1, now, 0);
    say("broker freezing for " + std::to_string((brokerUntil_ - now) / 1000) + " s");
    brokerTask_.run([this] {
      auto s = env_.runServices("freeze-broker");
      return s ? std::string() : s.error().text;
    });
  } else if (kind == "drop-link") {
    if (a.dropUntil != 0) return;
    // Done before anything is noted down: if the rule cannot be set, no fault enters the books and
    // no later exit is excused by it.
    if (std::string f = nft("add element inet " + std::string(kTable) + " dropped { " + address(a.index) + " }"); !f.empty()) {
      problem(f);
      return;
    }
    a.dropUntil = now + uniform(rng_, 5000, 45000);
    a.dropFault = fault("drop-link", a.index, now, 0);
    say(who + ": link dropped for " + std::to_string((a.dropUntil - now) / 1000) + " s");
  } else if (kind == "freeze-db") {
    if (database_ != Server::kIdle) return;
    database_ = Server::kTaking;
    databaseUntil_ = now + uniform(rng_, 5000, 30000);
    databaseFault_ = fault("freeze-db", -1, now, 0);
    say("database freezing for " + std::to_string((databaseUntil_ - now) / 1000) + " s");
    databaseTask_.run([this] {
      auto s = env_.runServices("freeze-mysql");
      return s ? std::string() : s.error().text;
    });
  } else if (kind == "hang-cli") {
    if (a.hangUntil != 0) return;
    const int seconds = uniform(rng_, 3, 15);
    // The file's content is the delay of each answer, while hangUntil is how long the file stays.
    // For example, a 12 holds each answer back for 12 s until the file is removed 30 s later.
    std::ofstream(a.asterisk() / "HANG") << seconds << "\n";
    a.hangUntil = now + uniform(rng_, 5000, 40000);
    a.hangFault = fault("hang-cli", a.index, now, 0);
    say(who + ": CLI answers " + std::to_string(seconds) + " s late for " +
        std::to_string((a.hangUntil - now) / 1000) + " s");
  }
}

void Soak::maybeChange() {
  const Millis now = nowMs();
  if (now < nextChange_) return;
  nextChange_ = now + uniform(rng_, 2000, 8000);
  Agent& a = *agents_[static_cast<size_t>(uniform(rng_, 0, options_.agents - 1))];
  // What may change now: each thing only once its previous change was surely seen.
  std::vector<std::function<void()>> eligible;
  for (Process& p : a.processes) {
    if (answeredSince(books_, a.index, p.name, p.up, p.toggledAt, now)) eligible.push_back([&] { toggle(a, p); });
  }
  if (seenSince(books_, a.index, a.lastLoginAt, now)) eligible.push_back([&] { login(a); });
  for (Partition& p : a.partitions) {
    // An empty partition may be filled at once, without waiting until the emptying was seen. This
    // brings about refills inside the agent's suppression, which the verdict knows how to judge.
    if (p.percent == 0) {
      eligible.push_back([&] { fill(a, p, uniform(rng_, 91, 99)); });
    } else if (seenSince(books_, a.index, p.filledAt, now)) {
      eligible.push_back([&] { empty(a, p); });
    }
  }
  // cross() runs its insert on the main loop. Against a frozen database it could hold the loop up,
  // and with it the supervision and the thaw that would end the freeze.
  if (database_ == Server::kIdle) {
    for (Route& r : a.routes) {
      if (!r.crossed) eligible.push_back([&] { (void)cross(a, r); });
    }
  }
  if (eligible.empty()) return;
  eligible[static_cast<size_t>(uniform(rng_, 0, static_cast<int>(eligible.size()) - 1))]();
}

// ---- changes --------------------------------------------------------------------------------

void Soak::record(Agent& a, ChangeKind kind, const std::string& item, const std::string& value) {
  // Callers read the time back with books_.changes.back(), so nothing else may be appended before
  // they do. They make the change first and record it after, so a cycle later than the recorded
  // time is sure to have met the new state.
  books_.changes.push_back(Change{nowMs(), a.index, kind, item, value});
  ++figures_.changes;
  say("agent " + std::to_string(a.index) + ": " + kindName(kind) + " " + item + (value.empty() ? "" : " -> " + value));
}

void Soak::toggle(Agent& a, Process& p) {
  const fs::path flag = a.procs() / (p.name + ".up");
  std::error_code ec;
  if (p.up) {
    fs::remove(flag, ec);
  } else {
    std::ofstream(flag).flush();
  }
  // Flipped before record() so that the new state is the one written down.
  p.up = !p.up;
  record(a, ChangeKind::kProcess, p.name, p.up ? "up" : "down");
  p.toggledAt = books_.changes.back().at;
}

void Soak::login(Agent& a) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char month[8], clock[16];
  std::strftime(month, sizeof month, "%b", &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  // The audit line carries no year, but the expected value does: "Mar 7 09:05:03" in the log
  // becomes "2026 Mar 7 09:05:03,u0n1,10.9.0.2." in the books. The full stop after the address is
  // part of both.
  const std::string stamp = std::string(month) + " " + std::to_string(local.tm_mday) + " " + clock;
  ++a.logins;
  const std::string user = "u" + std::to_string(a.index) + "n" + std::to_string(a.logins);
  // Login 1 comes from host 2 and login 250 from host 1, so the last number stays within 1 to 250
  // however long the soak runs. The user name alone tells logins apart.
  const std::string from = "10.9." + std::to_string(a.index) + "." + std::to_string(a.logins % 250 + 1) + ".";
  std::ofstream(a.auditLog(), std::ios::app) << "[" << stamp << "] LOGIN " << user
                                             << ": Web Interface login successful. Accepted request for " << user
                                             << " from " << from << "\n";
  record(a, ChangeKind::kLogin, user, std::to_string(local.tm_year + 1900) + " " + stamp + "," + user + "," + from);
  a.lastLoginAt = books_.changes.back().at;
}

void Soak::fill(Agent& a, Partition& p, int percent) {
  const std::string file = (p.host / "data").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string page(4096, 'd');
  bool ok = fd >= 0;
  // For 95 per cent this writes 95 * 1000 / 100 = 950 pages of 4096 bytes. The levels used, 91 to
  // 99, are all above the threshold of 90 and leave at least ten pages free.
  for (int i = 0; ok && i < percent * kPagesPerPartition / 100; ++i) {
    ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  }
  // Closed even after a failed write, and a failing close counts as a failed fill.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) problem("cannot fill " + file + ": " + std::strerror(errno));
  p.percent = percent;
  record(a, ChangeKind::kFill, p.mount, std::to_string(percent));
  p.filledAt = books_.changes.back().at;
}

void Soak::empty(Agent& a, Partition& p) {
  std::error_code ec;
  fs::remove(p.host / "data", ec);
  p.percent = 0;
  record(a, ChangeKind::kEmpty, p.mount, "");
}

bool Soak::cross(Agent& a, Route& r) {
  std::string rows;
  for (int k = 0; k <= kRouteThreshold; ++k) {
    // Three calls, k = 0 to 2, just above the threshold of 2. They lie at noon of yesterday, 12 to
    // 36 hours back and so within 2880 minutes (48 hours). The numbers are the prefix with 42, 43
    // and 44, which fits the route's pattern of two further digits.
    rows += std::string(k ? "," : "") + "(DATE(now()) - INTERVAL 12 HOUR, '" + kCdrSource + "', '" + r.prefix +
            std::to_string(42 + k) + "')";
  }
  auto out = env_.runMysql("INSERT INTO asteriskcdrdb.cdr (calldate, src, dst) VALUES " + rows + ";");
  if (std::string f = statusText(out, "call records"); !f.empty()) {
    problem(f);
    return false;
  }
  r.crossed = true;
  record(a, ChangeKind::kCross, r.name, std::to_string(kRouteThreshold + 1) + "," + std::to_string(kRouteMinutes) + ",open");
  return true;
}

// ---- phases ---------------------------------------------------------------------------------

void Soak::runFaults() {
  const auto end = SteadyClock::now() + options_.duration;
  nextFault_ = nowMs() + 5000;
  nextChange_ = nowMs() + 1000;
  // The count of rounds is a second stop: at 100 ms or more each, a million rounds last at least
  // 27 hours, and a longer duration ends there.
  for (int rounds = 0; !interrupted && SteadyClock::now() < end && rounds < 1000000; ++rounds) {
    tick();
    maybeFault();
    maybeChange();
    std::this_thread::sleep_for(kTick);
  }
  say("faults end");
}

void Soak::settle() {
  // Has to be set before the first wait, so that the ticks inside it also end freezes that were
  // only just beginning.
  ending_ = true;
  endFaults(true);
  (void)tickUntil([&] { return !brokerTask_.busy() && !databaseTask_.busy() && broker_ == Server::kIdle && database_ == Server::kIdle; },
                  60s);
  // Taken after the servers are back: a cycle that ran during the last freeze must not count as
  // the one that saw everything.
  const Millis quietFrom = nowMs();
  // Every change seen (two settled cycle ends after the last change and fault), then nothing
  // new for 10 s.
  size_t delivered = books_.deliveries.size();
  Millis lastDelivery = nowMs();
  const bool settled = tickUntil(
      [&] {
        // Each arrival starts the 10 s afresh. The list only grows, so comparing sizes is enough
        // to notice one.
        if (books_.deliveries.size() != delivered) {
          delivered = books_.deliveries.size();
          lastDelivery = nowMs();
        }
        for (auto& a : agents_) {
          if (!seenSince(books_, a->index, quietFrom, nowMs(), "freeze-db")) return false;
        }
        return nowMs() - lastDelivery >= 10000;
      },
      options_.settleLimit);
  if (!settled) problem("the agents did not settle within " + std::to_string(options_.settleLimit.count()) + " s");
  say("settled");
}

std::map<std::string, std::string> Soak::globalsOf(const Agent& a) const {
  // Cuts at the first "=", and a later line for the same name replaces an earlier one.
  std::map<std::string, std::string> out;
  std::istringstream lines(test::readFile((a.asterisk() / "globals.state").string()));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The blocks end: each agent is stopped, its blocks file made due now, and started again; it
// must put every limit back and empty the file.
void Soak::endBlocks() {
  if (interrupted) return;
  // What the CLI saw: every limit set to 0 must be held in the blocks file with its value.
  for (auto& agent : agents_) {
    Agent& a = *agent;
    const auto globals = globalsOf(a);
    auto blocks = alarms::decodeTrunkBlocks(test::readFile(a.sandbox->box().path(kBlocksFile)));
    for (const Route& r : a.routes) {
      for (const Trunk& t : r.trunks) {
        auto it = globals.find("OUTMAXCHANS_" + t.id);
        // Only trunks at 0 matter here. Without the original value in the blocks file, the agent
        // would have nothing to put back when the block ends.
        if (it == globals.end() || it->second != "0") continue;
        ++figures_.trunksBlocked;
        bool held = false;
        if (blocks) {
          for (const auto& b : *blocks) held = held || (b.trunk == t.id && b.value == t.limit);
        }
        if (!held) {
          problem("agent " + std::to_string(a.index) + ": trunk " + t.id + " is at 0 and the blocks file does not hold its limit " +
                  t.limit);
        }
      }
    }
  }
  // No new crossing once the blocks end.
  if (auto out = env_.runMysql("DELETE FROM asteriskcdrdb.cdr WHERE src='" + std::string(kCdrSource) + "';");
      !statusText(out, "").empty()) {
    problem(statusText(out, "call records"));
  }
  for (auto& agent : agents_) {
    Agent& a = *agent;
    if (!a.run) continue;
    const Millis now = nowMs();
    // Any reason other than "fault" is counted as a restart at the blocks' end, and its being set
    // at all keeps supervise() from calling the exit a problem. It must be set before the kill.
    a.killedFor = "the blocks end";
    a.killedAt = now;
    a.process->kill();
    fault("block-end", a.index, now, now + options_.restartDelay.count());
  }
  (void)tickUntil([&] { return std::all_of(agents_.begin(), agents_.end(), [](const auto& a) { return !a->run; }); }, 10s);
  // In seconds, unlike the book times: two seconds from now, so the blocks fall due as the agents
  // come back.
  const std::int64_t due = nowMs() / 1000 + 2;
  for (auto& agent : agents_) {
    Agent& a = *agent;
    auto blocks = alarms::decodeTrunkBlocks(test::readFile(a.sandbox->box().path(kBlocksFile)));
    if (!blocks || blocks->empty()) continue;
    // No tick runs between the wait above and the new restartAt below, so supervise() cannot start
    // an agent while its file is being rewritten. An empty or unreadable file is left as it is.
    for (auto& b : *blocks) b.due = b.routeUntil = due;
    a.sandbox->box().put(kBlocksFile, alarms::encodeTrunkBlocks(*blocks), 0600);
  }
  // Replaces the times supervise() set at each exit, so the delay counts from the rewritten files.
  for (auto& a : agents_) a->restartAt = SteadyClock::now() + options_.restartDelay;
  say("blocks made due; the agents start again");
  const bool restored = tickUntil(
      [&] {
        // Both must hold: no trunk at 0, and no entry left in the blocks file. The limits alone
        // could be back while the agent still has to strike out its entries.
        for (auto& a : agents_) {
          const auto globals = globalsOf(*a);
          for (const Route& r : a->routes) {
            for (const Trunk& t : r.trunks) {
              auto it = globals.find("OUTMAXCHANS_" + t.id);
              if (it != globals.end() && it->second == "0") return false;
            }
          }
          auto blocks = alarms::decodeTrunkBlocks(test::readFile(a->sandbox->box().path(kBlocksFile)));
          if (blocks && !blocks->empty()) return false;
        }
        return true;
      },
      std::chrono::duration_cast<std::chrono::seconds>(kRestoreLimit));
  if (!restored) problem("not every trunk limit was back within " + std::to_string(kRestoreLimit.count()) + " s");
  // A whole cycle of each agent's new run: a suppression lost at this start would raise again.
  const Millis from = nowMs();
  (void)tickUntil(
      [&] {
        const Millis now = nowMs();
        return std::all_of(agents_.begin(), agents_.end(), [&](const auto& a) {
          return std::any_of(books_.lookups.begin(), books_.lookups.end(), [&](const Lookup& l) {
            return l.agent == a->index && l.at > from && l.process == books_.agents[static_cast<size_t>(a->index)].marker &&
                   settled(books_, l, now);
          });
        });
      },
      std::chrono::duration_cast<std::chrono::seconds>(kAfterRestartLimit));
  // Events raised at the end of that last cycle may still be on their way; the tick after the
  // pause brings them into the books before outcome() judges.
  std::this_thread::sleep_for(3s);
  tick();
}

void Soak::finalChecks() {
  if (interrupted) return;
  for (auto& agent : agents_) {
    Agent& a = *agent;
    const std::string who = "agent " + std::to_string(a.index);
    // Every limit the CLI was told is 0 or the limit it had.
    const auto globals = globalsOf(a);
    // Collects the trunks that were set to 0 at some time, as the final state alone cannot tell a
    // restored limit from one that was never touched.
    std::set<std::string> blocked;
    std::istringstream commands(test::readFile((a.asterisk() / "commands.log").string()));
    for (std::string line; std::getline(commands, line);) {
      const std::string set = "dialplan set global OUTMAXCHANS_";
      if (line.rfind(set, 0) != 0) continue;
      // From "7032 0" the id is "7032" and the rest " 0", which becomes "0" once its one leading
      // space is gone. Taking the rest of the line whole lets an empty value or one with stray
      // text show up as wrong.
      std::istringstream words(line.substr(set.size()));
      std::string id, value;
      words >> id;
      std::getline(words, value);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      for (const Route& r : a.routes) {
        for (const Trunk& t : r.trunks) {
          if (t.id != id) continue;
          if (value == "0") blocked.insert(id);
          if (value != "0" && value != t.limit) problem(who + ": trunk " + id + " was set to '" + value + "', not its limit " + t.limit);
        }
      }
    }
    for (const Route& r : a.routes) {
      for (const Trunk& t : r.trunks) {
        auto it = globals.find("OUTMAXCHANS_" + t.id);
        const std::string now = it == globals.end() ? "<none>" : it->second;
        if (now != t.limit) {
          problem(who + ": trunk " + t.id + " ends at '" + now + "', not its limit " + t.limit);
        } else if (blocked.count(t.id) != 0) {
          ++figures_.trunksRestored;
        }
      }
    }
    // The state the agent keeps: nothing renamed aside as broken.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(a.sandbox->box().path("/var/lib/quorvel"), ec)) {
      if (entry.path().filename().string().find(".broken-") != std::string::npos) {
        problem(who + ": " + entry.path().filename().string() + " was renamed aside as broken");
      }
    }
    // It still answers, with the configuration the soak gave it.
    if (a.serving(books_)) {
      auto reply = client_->call(a.sandbox->serverId(), "getalertconfig", 30s);
      auto config = reply ? alarms::decodeAlertConfig(reply->body) : Result<alarms::AlertConfig>(fail("no reply"));
      if (!config) {
        problem(who + ": getalertconfig: " + (reply ? reply->body : reply.error().text));
      } else {
        bool same = config->Email == kEmail && config->WebLogin && config->Processes &&
                    config->Processes->size() == static_cast<size_t>(kProcesses);
        // Each route must still be there, enabled, with the threshold and block setting that
        // configure() sent. Additional routes are allowed, since a start adds those of the other
        // agents.
        for (const Route& r : a.routes) {
          same = same && config->Routes &&
                 std::any_of(config->Routes->begin(), config->Routes->end(), [&](const alarms::RouteItem& item) {
                   return item.Route == r.name && item.Enabled && item.Open_threshold == kRouteThreshold && item.Block == 1;
                 });
        }
        if (!same) problem(who + ": the alert configuration changed: " + reply->body);
      }
    } else {
      problem(who + ": not serving at the end");
    }
    // No sanitizer report in any run's log.
    for (const std::string& log : a.logs) {
      // The logs of all runs are read, not just the last, because a report may come from a run
      // that was killed or restarted long ago.
      const std::string text = test::readFile(log);
      for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error: "}) {
        if (text.find(marker) != std::string::npos) problem(who + ": " + marker + " in " + log);
      }
    }
  }
}

SoakOutcome Soak::outcome() {
  // Closes the books before judge() reads them. Call this while the object is still alive and
  // after the last tick, since later events would not be seen.
  books_.closed = nowMs();
  SoakOutcome out;
  out.verdict = judge(books_);
  out.figures = figures_;
  out.figures.consumerReconnects = tap_ ? tap_->reconnects() : 0;
  out.figures.seconds = std::chrono::duration<double>(SteadyClock::now() - began_).count();
  out.problems = problems_;
  for (const std::string& p : out.verdict.problems) out.problems.push_back(p);
  return out;
}

void Soak::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  // The servers first: nothing else may find them frozen.
  brokerTask_.wait();
  databaseTask_.wait();
  if (broker_ == Server::kTaking || broker_ == Server::kTaken) (void)env_.runServices("thaw-broker");
  if (database_ == Server::kTaking || database_ == Server::kTaken) (void)env_.runServices("thaw-mysql");
  for (auto& a : agents_) {
    std::error_code ec;
    fs::remove(a->asterisk() / "HANG", ec);
    if (a->process) a->process->kill();
    a->process.reset();
  }
  if (rules_) (void)test::runCommand({"nft", "delete", "table", "inet", kTable});
  if (tap_) {
    // stop() comes first, so the consumer does not notice the missing queue and declare it again.
    tap_->stop();
    tap_->remove();
  }
  if (client_) client_->close();
  if (databaseRows_) {
    (void)env_.runMysql(
        "DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'soak-%');"
        "DELETE FROM asterisk.outbound_route_trunks WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'soak-%');"
        "DELETE FROM asterisk.outbound_routes WHERE name LIKE 'soak-%';"
        "DELETE FROM asterisk.trunks WHERE channelid LIKE 'soak-%';"
        "DELETE FROM asteriskcdrdb.cdr WHERE src='" + std::string(kCdrSource) + "';");
  }
  // The sandboxes hold binds of directories under root_, so they go before the partitions are
  // unmounted and the tree is removed.
  agents_.clear();  // the sandboxes and their directories
  // Detached, so a mount still in use does not stop the clean-up. It has to precede remove_all,
  // which could not remove a directory that is still a mount point.
  for (const fs::path& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// The mounts of the soak live in a mount namespace of its own, so that they go with it.
Status ownMountNamespace() {
  // On Linux unshare acts on the calling thread, and threads and children started later inherit
  // the result. It must therefore come before the first Task or sandbox, and runSoak does not go
  // back to the old namespace afterwards.
  if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // A new namespace starts with the propagation of the old one. Without this step, mounts under a
  // shared "/" would also appear outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(std::string("making / private: ") + std::strerror(errno));
  }
  return {};
}

std::string linkText(const char* path) {
  char buffer[256];
  // readlink writes no terminating zero, so the string is built from the length. An empty result
  // stands for a link that could not be read, and ownNetworkNamespace takes it so.
  const ssize_t n = ::readlink(path, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The nftables rules must stay out of the machine's own network namespace. PID 1's namespace
// link is not always readable (ptrace rules); then a namespace with no interface but loopback
// counts as one of our own.
Status ownNetworkNamespace() {
  const std::string mine = linkText("/proc/self/ns/net");
  const std::string machine = linkText("/proc/1/ns/net");
  const char* why = "run it in a network namespace of its own (ip netns exec ...): it changes nftables rules there";
  if (!mine.empty() && !machine.empty()) {
    if (mine == machine) return fail(why);
    return {};
  }
  std::istringstream devices(test::readFile("/proc/net/dev"));
  int lines = 0;
  for (std::string line; std::getline(devices, line);) {
    // A device line such as "    lo: 0 0 ..." is cut at the colon and stripped of its leading
    // spaces, leaving "lo". The first other device, or a line without a colon, refuses the run.
    if (++lines <= 2) continue;  // the two header lines
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    if (colon == std::string::npos || name.substr(name.find_first_not_of(' ')) != "lo") return fail(why);
  }
  return {};
}

}  // namespace

Result<SoakOutcome> runSoak(const SoakOptions& options, std::FILE* out) {
  if (options.agents < 1 || options.agents > kMaxAgents) return fail("1 to 8 agents");
  if (::geteuid() != 0) return fail("needs root (sandboxes, mounts, nftables)");
  // Checked before the mount namespace is unshared and before any rule is loaded, so a refusal
  // leaves the machine and the process unchanged.
  if (auto s = ownNetworkNamespace(); !s) return tl::unexpected(s.error());
  auto env = test::HarnessEnv::load();
  if (!env) return fail("no test services: " + env.error().text);
  if (auto s = ownMountNamespace(); !s) return tl::unexpected(s.error());
  // The flag outlives a run, so one left over from an earlier interrupted run would end this one
  // at once.
  interrupted = false;
  struct sigaction action {};
  action.sa_handler = [](int) { interrupted = true; };
  ::sigemptyset(&action.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);

  SoakOutcome outcome;
  {
    // The inner scope makes the destructor, and with it cleanup(), run before the signal handlers
    // are put back after the phases. A second signal during that clean-up then still only sets the
    // flag.
    Soak soak(options, *env, out);
    if (auto s = soak.setUp(); !s) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      return tl::unexpected(s.error());
    }
    soak.runFaults();
    soak.settle();
    soak.endBlocks();
    soak.finalChecks();
    outcome = soak.outcome();
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // An interrupted soak is not to pass for a clean one, even if the books judged so far show
  // nothing wrong.
  if (interrupted) outcome.problems.push_back("interrupted");
  return outcome;
}

std::string figuresText(const SoakOptions& options, const SoakOutcome& o) {
  const Verdict& v = o.verdict;
  const SoakFigures& f = o.figures;
  std::string kinds;
  // The kinds come in the map's alphabetical order, for example "2 close, 1 freeze-db, 3 kill".
  for (const auto& [kind, count] : f.faultsByKind) kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  char text[2048];
  // snprintf cuts the text if it does not fit and still terminates it. The casts make the seed and
  // the duration match %llu and %lld whatever their own types, and the verdict's milliseconds are
  // divided into seconds.
  std::snprintf(text, sizeof text,
                "seed %llu, %lld s of faults, %d agents, restart delay %.1f s; the whole run took %.0f s\n"
                "changes made: %d; faults thrown: %d (%s)\n"
                "events raised: %d (%d more could have been and were not); delivered: %d; duplicates: %d "
                "(%d explained by a lost confirmation); lost: %d; unexpected: %d\n"
                "change to delivery: median %.1f s, longest %.1f s (%s)\n"
                "restarts survived: %d (%d after SIGKILL, %d after losing the broker, %d after a start that "
                "never served, %d at the blocks' end)\n"
                "trunks blocked: %d, limits put back: %d; the consumer reconnected %d times\n",
                static_cast<unsigned long long>(options.seed), static_cast<long long>(options.duration.count()),
                options.agents, static_cast<double>(options.restartDelay.count()) / 1000.0, f.seconds, f.changes,
                f.faults, kinds.c_str(), v.raised, v.optionalMissing, v.delivered, v.duplicates, v.explainedDuplicates,
                v.lost, v.unexpected, static_cast<double>(v.median) / 1000.0, static_cast<double>(v.longest) / 1000.0,
                v.longestWhat.c_str(), f.restarts, f.restartsAfterKill, f.restartsAfterLoss, f.failedStarts,
                f.restartsAfterBlockEnd, f.trunksBlocked, f.trunksRestored, f.consumerReconnects);
  return text;
}

}  // namespace quorvel::soak
