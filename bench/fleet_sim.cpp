// A fleet of agents against one broker: N agents (200 by default), each in its own mount
// namespace (a Sandbox) with its own server key, so its own queue, all on the test broker and
// database of tests/harness. This program is their service manager: an agent that exits is
// started again after the unit's restart delay, as systemd would (Restart=always, RestartSec=10s).
//
//   1. baseline: round trips to the first agent alone;
//   2. start-up: every agent at once; time until all await requests; broker memory per
//      connected agent (erlang:memory(total) before and after) and the agents' own RSS;
//   3. round trips across the fleet while every agent samples (the 5 s statistics job, the CPU
//      sampler, the 30 s alarm job against the database): p50 and p99, and their ratio to the
//      baseline of step 1;
//   4. broker restart: stop it (every agent exits with status 1), start it again; time until
//      every agent answers again, how many starts failed on the way, and whether the broker
//      raised a resource alarm or ran short of memory during the reconnect storm.
//
// By default every agent logs in with the harness's service account. With --accounts each logs
// in with a least-privilege account of its own, with the permissions quorvel-broker-account
// sets and service_user= naming the service account. The accounts are made in one
// `rabbitmqctl import_definitions` (password hashes, permissions, topic permissions) and deleted
// in one `rabbitmqctl eval` when the program ends.
//
// With --cluster the fleet runs against the three-node test cluster (services.sh cluster-start):
// each agent's /etc/hosts gives the cluster's name the three addresses, this program's own
// clients reach node 3 only. After the start-up it sends a request every 20 ms round the fleet
// (correlation ids of its own), stops node 2, and reports how long its agents took to exit and to
// answer again, the requests lost or answered twice, and each node's CPU time and memory before,
// during and after; node 2 is started again at the end.
//
// Run by hand, never in CI (root, test services, a few minutes):
//   QUORVEL_TEST_ENV=<state>/env build/default/bench/fleet_sim [--accounts] [N]   (1 <= N <= 500)
//   QUORVEL_TEST_CLUSTER_ENV=<state>/cluster-env build/default/bench/fleet_sim --cluster [N]
// Every agent is stopped by its PID (its process group) when the program ends.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "server/broker_account.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/cluster_support.h"
#include "tools/rpc_client.h"

namespace {

using namespace std::chrono_literals;
using quorvel::test::AgentSandbox;
using quorvel::test::HarnessEnv;
using quorvel::test::SandboxProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRestartDelay = 10s;  // RestartSec= of debian/quorvel-network-agent.service
constexpr auto kPhaseLimit = 600s;   // no phase waits longer than this
constexpr const char* kReady = " [*] Awaiting requests";

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Total bytes the broker's Erlang VM has allocated; -1 when it cannot be asked.
long long brokerMemory(const HarnessEnv& env) {
  auto out = env.runRabbitmqctl({"eval", "erlang:memory(total)."});
  if (!out || out->status != 0) return -1;
  return std::atoll(out->out.c_str());
}

// Bytes of the broker's tables of users, permissions and topic permissions; -1 when it cannot
// be asked. erlang:memory(total) moves by more than these with every collection.
long long accountTablesMemory(const HarnessEnv& env) {
  auto out = env.runRabbitmqctl({"eval",
                                 "lists:sum([mnesia:table_info(T, memory) || T <- [rabbit_user, "
                                 "rabbit_user_permission, rabbit_topic_permission]]) * erlang:system_info(wordsize)."});
  if (!out || out->status != 0) return -1;
  return std::atoll(out->out.c_str());
}

// The broker's resource alarms ("[]" when none is raised).
std::string brokerAlarms(const HarnessEnv& env) {
  auto out = env.runRabbitmqctl({"eval", "rabbit_alarm:get_alarms()."});
  if (!out || out->status != 0) return "?";
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// RabbitMQ's salted SHA-256 of a password, as tests/harness/services.sh computes it:
// base64(salt + sha256(salt + password)) with a 4-byte random salt.
std::optional<std::string> passwordHash(const std::string& password) {
  unsigned char salted[4 + 1024];
  if (password.size() > 1024 || RAND_bytes(salted, 4) != 1) return std::nullopt;
  std::memcpy(salted + 4, password.data(), password.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(salted, 4 + password.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(salted), 4);
  bytes.append(reinterpret_cast<const char*>(digest), size);
  return quorvel::base64Encode(bytes);
}

// A JSON string of text that holds no control characters (names, hashes, permission patterns).
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct HostAccount {
  std::string serverId;
  std::string user;
  std::string password;
};

// The broker definitions of the given host accounts: users without tags, the permissions and
// topic permissions quorvel-broker-account gives a host, and the exchange their events go to.
std::optional<std::string> definitionsOf(const std::vector<HostAccount>& accounts) {
  std::string users, permissions, topics;
  for (const HostAccount& a : accounts) {
    auto hash = passwordHash(a.password);
    if (!hash) return std::nullopt;
    const auto p = quorvel::server::hostPermissions(a.serverId);
    const char* sep = users.empty() ? "\n    " : ",\n    ";
    users += sep + std::string("{\"name\": ") + jsonString(a.user) + ", \"password_hash\": " + jsonString(*hash) +
             ", \"hashing_algorithm\": \"rabbit_password_hashing_sha256\", \"tags\": []}";
    permissions += sep + std::string("{\"user\": ") + jsonString(a.user) + ", \"vhost\": \"/\", \"configure\": " +
                   jsonString(p.configure) + ", \"write\": " + jsonString(p.write) + ", \"read\": " + jsonString(p.read) +
                   "}";
    topics += sep + std::string("{\"user\": ") + jsonString(a.user) + ", \"vhost\": \"/\", \"exchange\": " +
              jsonString(p.topicExchange) + ", \"write\": " + jsonString(p.topicWrite) +
              ", \"read\": " + jsonString(p.topicRead) + "}";
  }
  // logs_topic as the service declares it: a host may not.
  return "{\n  \"exchanges\": [{\"name\": \"logs_topic\", \"vhost\": \"/\", \"type\": \"topic\", \"durable\": true, "
         "\"auto_delete\": false, \"internal\": false, \"arguments\": {}}],\n  \"users\": [" + users + "],\n  \"permissions\": [" + permissions + "],\n  \"topic_permissions\": [" +
         topics + "]\n}\n";
}

// The host accounts of one run on the test broker: made at once, deleted at once when this ends.
class HostAccounts {
 public:
  explicit HostAccounts(const HarnessEnv& env) : env_(env) {}
  HostAccounts(const HostAccounts&) = delete;
  HostAccounts& operator=(const HostAccounts&) = delete;
  ~HostAccounts() { remove(); }

  // Makes one account per server id; the passwords never leave this process but in the
  // agents' settings files (mode 0600). Returns an empty text or why it failed.
  std::string make(const std::vector<std::string>& serverIds) {
    for (const std::string& id : serverIds) {
      auto password = quorvel::server::generatePassword();
      if (!password) return password.error().text;
      accounts_.push_back({id, quorvel::server::defaultAccountName(id), *password});
    }
    auto definitions = definitionsOf(accounts_);
    if (!definitions) return "no password hash";
    char dir[] = "/tmp/fleet-sim-XXXXXX";  // mode 0700
    if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    const std::string file = std::string(dir) + "/definitions.json";
    std::string failure;
    {
      const mode_t old = ::umask(077);
      std::ofstream out(file, std::ios::trunc);
      out << *definitions;
      out.close();
      ::umask(old);
      if (!out) failure = "cannot write " + file;
    }
    if (failure.empty()) {
      auto imported = env_.runRabbitmqctl({"import_definitions", file});
      if (!imported) {
        failure = imported.error().text;
      } else if (imported->status != 0) {
        failure = "import_definitions: " + imported->err;
      } else {
        made_ = true;
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failure;
  }

  const std::vector<HostAccount>& accounts() const { return accounts_; }

  // Deletes every account in one call of the broker's own user store; prints how it went.
  void remove() {
    if (!made_) return;
    made_ = false;
    auto start = SteadyClock::now();
    std::string names;
    for (const HostAccount& a : accounts_) names += (names.empty() ? "" : ",") + jsonString(a.user);
    auto out = env_.runRabbitmqctl(
        {"eval", "length([ok || U <- [" + names +
                     "], rabbit_auth_backend_internal:delete_user(list_to_binary(U), <<\"fleet_sim\">>) =:= ok])."});
    std::string deleted = out && out->status == 0 ? out->out : "?";
    while (!deleted.empty() && (deleted.back() == '\n' || deleted.back() == ' ')) deleted.pop_back();
    std::printf("host accounts: %s of %zu deleted in %.1f s%s%s\n", deleted.c_str(), accounts_.size(),
                secondsSince(start), out && out->status == 0 ? "" : ": ",
                out ? (out->status == 0 ? "" : out->err.c_str()) : out.error().text.c_str());
  }

 private:
  const HarnessEnv& env_;
  std::vector<HostAccount> accounts_;
  bool made_ = false;
};

// One agent of the fleet and what its service manager knows about it.
struct Agent {
  std::unique_ptr<AgentSandbox> box;
  std::optional<SandboxProcess> process;
  bool ready = false;
  std::optional<SteadyClock::time_point> restartAt;
  SteadyClock::time_point startedAt;
  int starts = 0;
  int failedStarts = 0;  // ended before it awaited requests
  SteadyClock::time_point readyAt{};   // of the latest start
  SteadyClock::time_point exitedAt{};  // of the latest exit
};

class Fleet {
 public:
  Fleet(const HarnessEnv& env, int n) {
    for (int i = 0; i < n; ++i) {
      agents_.push_back(Agent{std::make_unique<AgentSandbox>(env, "fleet" + std::to_string(i)), {}, false, {}, {}, 0, 0, {}, {}});
    }
  }

  std::vector<Agent>& agents() { return agents_; }

  void start(Agent& a) {
    a.process.reset();
    a.process.emplace(a.box->start());
    a.ready = false;
    a.restartAt.reset();
    a.startedAt = SteadyClock::now();
    ++a.starts;
    ++starts_;
  }

  // One round of the service manager: notes agents that became ready (in startToReady_ and
  // readyAt_), schedules a restart for those that exited and starts those whose delay is over.
  // Returns how many are ready.
  int supervise() {
    int ready = 0;
    auto now = SteadyClock::now();
    for (Agent& a : agents_) {
      if (a.process && !a.restartAt) {
        if (!a.ready && a.process->countLog(kReady) > 0) {
          a.ready = true;
          a.readyAt = now;
          startToReady_.push_back(secondsSince(a.startedAt));
          readyAt_.push_back(now);
        }
        if (!a.process->running()) {
          if (!a.ready) ++a.failedStarts, ++failedStarts_;
          a.ready = false;
          a.exitedAt = now;
          a.restartAt = now + kRestartDelay;
          ++exits_;
        }
      }
      if (a.restartAt && now >= *a.restartAt) start(a);
      if (a.ready) ++ready;
    }
    return ready;
  }

  int running() {
    int n = 0;
    for (Agent& a : agents_) n += (a.process && !a.restartAt && a.process->running()) ? 1 : 0;
    return n;
  }

  int starts_ = 0;
  int exits_ = 0;
  int failedStarts_ = 0;
  std::vector<double> startToReady_;  // seconds from a start to its " [*] Awaiting requests"
  std::vector<SteadyClock::time_point> readyAt_;

 private:
  std::vector<Agent> agents_;
};

// Runs `action` (stopping or starting the broker takes seconds) on a helper task while this,
// the main task, goes on supervising the fleet: sandboxed programs must be started from it.
template <typename Action>
bool whileSupervising(Fleet& fleet, Action action) {
  std::atomic<int> outcome{-1};
  std::thread helper([&] { outcome = action() ? 1 : 0; });
  while (outcome < 0) {
    fleet.supervise();
    std::this_thread::sleep_for(50ms);
  }
  helper.join();
  return outcome == 1;
}

// Round trips, one request at a time, to the given agents in turn; returns milliseconds.
std::vector<double> roundTrips(quorvel::rpc::RpcClient& client, const std::vector<std::string>& ids, int count,
                               int& failures) {
  static const char* const kRequests[] = {"gettz", "csvgetcpu", "csvgetload", "getalertconfig"};
  std::vector<double> ms;
  auto deadline = SteadyClock::now() + 180s;
  for (int i = 0; i < count && SteadyClock::now() < deadline; ++i) {
    auto start = SteadyClock::now();
    auto reply = client.call(ids[static_cast<size_t>(i) % ids.size()], kRequests[i % 4], 10s);
    if (!reply) {
      ++failures;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  return ms;
}


// ---- cluster mode ---------------------------------------------------------------------------

constexpr int kServiceNode = 3;  // the node this program's own clients use; never stopped
constexpr int kStoppedNode = 2;
constexpr size_t kMaxRequests = 200000;
constexpr auto kRequestEvery = 20ms;

pid_t nodePid(const HarnessEnv& env, int node) {
  std::ifstream in(env.state + "/cluster/node" + std::to_string(node) + "/beam.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// CPU time (user + system) and resident memory of a node's Erlang VM; zeros when it is gone.
struct NodeSample {
  double cpuSeconds = 0;
  double rssMiB = 0;
};

NodeSample sampleNode(pid_t pid) {
  NodeSample sample;
  if (pid <= 0) return sample;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 3.. after the command name
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  sample.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.rssMiB = static_cast<double>(rssKiB(pid)) / 1024.0;
  return sample;
}

// Requests to every agent in turn, one each kRequestEvery, all with correlation ids of their
// own, on a connection of its own; counts the replies to each. Bounded by kMaxRequests.
class Requester {
 public:
  struct Sent {
    size_t agent;
    SteadyClock::time_point at;
    int replies = 0;
  };

  Requester(quorvel::rpc::RpcClient client, std::vector<std::string> ids)
      : client_(std::move(client)), ids_(std::move(ids)), answeredSentAt_(new std::atomic<long long>[ids_.size()]) {
    for (size_t i = 0; i < ids_.size(); ++i) answeredSentAt_[i] = 0;
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Stops sending, collects late replies for `drain`, and ends the task.
  void finish(std::chrono::seconds drain) {
    drain_ = drain;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The send time of the latest request of agent `i` that was answered (steady clock ticks).
  long long answeredSentAt(size_t i) const { return answeredSentAt_[i]; }
  const std::vector<Sent>& sent() const { return sent_; }  // after finish()
  int unknownReplies() const { return unknown_; }
  bool lostConnection() const { return lost_; }

 private:
  void run() {
    const auto limit = SteadyClock::now() + 1800s;
    auto nextSend = SteadyClock::now();
    std::optional<SteadyClock::time_point> drainUntil;
    for (;;) {
      const auto now = SteadyClock::now();
      if (stop_ && !drainUntil) drainUntil = now + drain_;
      if ((drainUntil && now >= *drainUntil) || now >= limit) break;
      if (!drainUntil && now >= nextSend && sent_.size() < kMaxRequests) {
        const size_t agent = sent_.size() % ids_.size();
        const std::string id = "fs" + std::to_string(sent_.size());
        if (!client_.post(ids_[agent], "gettz", id)) {
          lost_ = true;
          break;
        }
        sent_.push_back({agent, now});
        nextSend += kRequestEvery;
      }
      auto reply = client_.nextReply(5ms);
      if (!reply) {
        lost_ = true;
        break;
      }
      if (!*reply) continue;
      const std::string& id = (*reply)->correlationId;
      size_t index = 0;
      if (id.size() < 3 || id.compare(0, 2, "fs") != 0 ||
          std::from_chars(id.data() + 2, id.data() + id.size(), index).ec != std::errc{} || index >= sent_.size()) {
        ++unknown_;
        continue;
      }
      Sent& request = sent_[index];
      ++request.replies;
      answeredSentAt_[request.agent] = std::max(answeredSentAt_[request.agent].load(),
                                                static_cast<long long>(request.at.time_since_epoch().count()));
    }
  }

  quorvel::rpc::RpcClient client_;
  std::vector<std::string> ids_;
  std::unique_ptr<std::atomic<long long>[]> answeredSentAt_;
  std::vector<Sent> sent_;
  int unknown_ = 0;
  bool lost_ = false;
  std::atomic<bool> stop_{false};
  std::chrono::seconds drain_{10};
  std::thread thread_;
};

struct Window {
  std::vector<NodeSample> first, last;
  std::vector<double> peakRss;
  SteadyClock::time_point from, to;
};

// Prints CPU (share of one core) and RSS (peak) of each node over a window.
void printWindow(const char* name, const Window& w) {
  const double seconds = std::chrono::duration<double>(w.to - w.from).count();
  std::printf("  %-24s %5.1f s:", name, seconds);
  for (size_t n = 0; n < w.first.size(); ++n) {
    const double cpu = w.last[n].cpuSeconds - w.first[n].cpuSeconds;
    std::printf("  node %zu CPU %5.1f s (%3.0f %%), RSS peak %6.1f MiB;", n + 1, cpu,
                seconds > 0 ? 100.0 * cpu / seconds : 0.0, w.peakRss[n]);
  }
  std::printf("\n");
}

// Samples every node each second into `w` (from its first sample).
class NodeWatch {
 public:
  NodeWatch(const HarnessEnv& env) : env_(env) {}
  void begin(Window& w) {
    w.from = SteadyClock::now();
    w.first = sampleAll();
    w.last = w.first;
    w.peakRss.assign(w.first.size(), 0);
    for (size_t n = 0; n < w.first.size(); ++n) w.peakRss[n] = w.first[n].rssMiB;
  }
  void tick(Window& w) {
    if (SteadyClock::now() - w.to < 1s) return;
    w.to = SteadyClock::now();
    auto now = sampleAll();
    for (size_t n = 0; n < now.size(); ++n) {
      // A node that stopped keeps its last figures.
      if (now[n].cpuSeconds > 0) w.last[n] = now[n];
      w.peakRss[n] = std::max(w.peakRss[n], now[n].rssMiB);
    }
  }

 private:
  std::vector<NodeSample> sampleAll() {
    std::vector<NodeSample> all;
    for (size_t n = 1; n <= env_.clusterAddresses.size(); ++n) all.push_back(sampleNode(nodePid(env_, static_cast<int>(n))));
    return all;
  }
  const HarnessEnv& env_;
};

// What a node's Erlang VM has allocated (erlang:memory(total)), in MiB; -1 when it cannot be asked.
double nodeMemoryMiB(const HarnessEnv& env, int node) {
  auto out = quorvel::test::runCommand(
      {env.state + "/cluster/rabbitmqctl-" + std::to_string(node), "-q", "eval", "erlang:memory(total)."});
  if (!out || out->status != 0) return -1;
  return static_cast<double>(std::atoll(out->out.c_str())) / 1048576.0;
}

std::vector<double> clusterMemory(const HarnessEnv& env, const std::vector<int>& nodes) {
  std::vector<double> all;
  for (int node : nodes) all.push_back(nodeMemoryMiB(env, node));
  return all;
}

int runCluster(int n) {
  auto env = HarnessEnv::loadCluster();
  if (!env) {
    std::fprintf(stderr, "no test cluster: %s\n", env.error().text.c_str());
    return 2;
  }
  // This process reaches the cluster by its name, on the node that is never stopped.
  if (auto here = quorvel::test::resolveClusterHere(*env, {env->clusterAddresses[kServiceNode - 1]}); !here) {
    std::fprintf(stderr, "%s\n", here.error().text.c_str());
    return 2;
  }
  auto connected = quorvel::rpc::RpcClient::connect(quorvel::test::endpointOf(*env));
  if (!connected) {
    std::fprintf(stderr, "no client: %s\n", connected.error().text.c_str());
    return 2;
  }
  Fleet fleet(*env, n);
  auto& agents = fleet.agents();
  std::vector<std::string> ids;
  for (Agent& a : agents) {
    a.box->box().put("/etc/hosts", quorvel::test::clusterHosts(*env, env->clusterAddresses));
    ids.push_back(a.box->serverId());
  }
  NodeWatch watch(*env);

  // 1. The whole fleet at once.
  const std::vector<int> every{1, 2, 3}, survivors{1, 3};
  const auto memoryBefore = clusterMemory(*env, every);
  Window idle;
  watch.begin(idle);
  auto phase = SteadyClock::now();
  for (Agent& a : agents) fleet.start(a);
  int ready = 0;
  while ((ready = fleet.supervise()) < n && secondsSince(phase) < kPhaseLimit.count()) {
    std::this_thread::sleep_for(50ms);
  }
  std::printf("start-up: %d of %d ready after %.1f s (start to ready p50 %.2f s, p99 %.2f s); %d starts failed\n",
              ready, n, secondsSince(phase), percentile(fleet.startToReady_, 0.5),
              percentile(fleet.startToReady_, 0.99), fleet.failedStarts_);
  if (ready < n) return 1;
  std::this_thread::sleep_for(5s);
  watch.tick(idle);
  const auto memoryWith = clusterMemory(*env, every);
  std::printf("node RSS, then erlang:memory(total), without agents and with the fleet:");
  for (size_t node = 0; node < idle.first.size(); ++node) {
    std::printf(" node %zu %.1f -> %.1f MiB, %.1f -> %.1f MiB;", node + 1, idle.first[node].rssMiB,
                idle.last[node].rssMiB, memoryBefore[node], memoryWith[node]);
  }
  std::printf("\n");
  auto placed = quorvel::test::placements(*env);
  if (!placed) {
    std::fprintf(stderr, "placements: %s\n", placed.error().text.c_str());
    return 1;
  }
  std::vector<int> nodeOf(agents.size(), 0);
  std::map<int, int> perNode;
  int misplaced = 0;
  for (size_t i = 0; i < agents.size(); ++i) {
    auto it = placed->find(agents[i].box->queue());
    if (it == placed->end()) continue;
    nodeOf[i] = it->second.connectionNode;
    ++perNode[nodeOf[i]];
    misplaced += it->second.queueNode != it->second.connectionNode ? 1 : 0;
  }
  std::printf("agents per node:");
  for (const auto& [node, count] : perNode) std::printf(" node %d: %d", node, count);
  std::printf("; queues on another node than their agent's connection: %d\n", misplaced);

  // 2. Requests throughout, a quiet window before the stop.
  Requester requester(std::move(*connected), ids);
  requester.start();
  // A quiet window of 20 s: the fleet supervised, the nodes sampled.
  auto quietWindow = [&](const char* name) {
    Window w;
    watch.begin(w);
    while (secondsSince(w.from) < 20) {
      fleet.supervise();
      watch.tick(w);
      std::this_thread::sleep_for(50ms);
    }
    printWindow(name, w);
  };
  quietWindow("before the stop");

  // 3. A node stops; its agents exit and come back on the others.
  std::vector<size_t> moved;
  for (size_t i = 0; i < agents.size(); ++i) {
    if (nodeOf[i] == kStoppedNode) moved.push_back(i);
  }
  Window storm;
  watch.begin(storm);
  const auto stopAt = SteadyClock::now();
  const int startsBefore = fleet.starts_, failedBefore = fleet.failedStarts_;
  fleet.startToReady_.clear();
  if (!whileSupervising(fleet, [&] { return bool(env->runClusterNode("stop", kStoppedNode)); })) return 1;
  const double stopTook = secondsSince(stopAt);
  double allExited = -1, allBack = -1;
  while (secondsSince(stopAt) < kPhaseLimit.count()) {
    fleet.supervise();
    watch.tick(storm);
    bool exited = true, back = true;
    for (size_t i : moved) {
      Agent& a = agents[i];
      if (a.exitedAt < stopAt) exited = false;
      // Back: ready after its exit, and a request sent since then was answered.
      if (!a.ready || a.readyAt < stopAt ||
          requester.answeredSentAt(i) <= static_cast<long long>(a.readyAt.time_since_epoch().count())) {
        back = false;
      }
    }
    if (exited && allExited < 0) allExited = secondsSince(stopAt);
    if (back) {
      allBack = secondsSince(stopAt);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  storm.to = SteadyClock::now();
  // The other agents kept running?
  int othersExited = 0;
  for (size_t i = 0; i < agents.size(); ++i) {
    if (nodeOf[i] != kStoppedNode && agents[i].exitedAt >= stopAt) ++othersExited;
  }
  // Each moved agent's deaf time: from the stop until it served again (a request then reaches
  // it; the requests above come round to each agent only every n * kRequestEvery).
  std::vector<double> deaf;
  for (size_t i : moved) deaf.push_back(std::chrono::duration<double>(agents[i].readyAt - stopAt).count());
  std::printf("node %d stopped (the stop took %.1f s): its %zu agents all exited within %.1f s, served again "
              "p50 %.1f s, max %.1f s after the stop, all answered a request %.1f s after it; %d starts, %d of "
              "them failed; start to ready p50 %.2f s, p99 %.2f s; agents of other nodes that exited: %d\n",
              kStoppedNode, stopTook, moved.size(), allExited, percentile(deaf, 0.5), percentile(deaf, 1.0), allBack,
              fleet.starts_ - startsBefore,
              fleet.failedStarts_ - failedBefore, percentile(fleet.startToReady_, 0.5),
              percentile(fleet.startToReady_, 0.99), othersExited);
  printWindow("stop to all answering", storm);

  quietWindow("after");
  requester.finish(10s);
  const auto memoryAfter = clusterMemory(*env, survivors);
  std::printf("survivors' erlang:memory(total) after the stop: node 1 %.1f MiB (%.1f with the fleet), node 3 %.1f MiB "
              "(%.1f)\n",
              memoryAfter[0], memoryWith[0], memoryAfter[1], memoryWith[2]);

  // 4. Requests: none may be answered twice; the lost ones are those to the stopped node's
  // agents between its stop and their return.
  placed = quorvel::test::placements(*env);
  perNode.clear();
  if (placed) {
    for (const auto& [queue, where] : *placed) {
      if (queue.starts_with("rpc_")) ++perNode[where.connectionNode];
    }
  }
  std::printf("agents per node after the stop:");
  for (const auto& [node, count] : perNode) std::printf(" node %d: %d", node, count);
  std::printf("\n");
  size_t answered = 0, twice = 0, lostMoved = 0, lostOther = 0;
  for (const auto& r : requester.sent()) {
    if (r.replies > 1) ++twice;
    if (r.replies > 0) {
      ++answered;
    } else if (nodeOf[r.agent] == kStoppedNode && r.at >= stopAt - 1s && r.at <= agents[r.agent].readyAt) {
      ++lostMoved;
    } else {
      ++lostOther;
    }
  }
  std::printf("requests: %zu sent, %zu answered, %zu answered twice, %d unknown replies; lost: %zu to the stopped "
              "node's agents while they were away, %zu others%s\n",
              requester.sent().size(), answered, twice, requester.unknownReplies(), lostMoved, lostOther,
              requester.lostConnection() ? " (the requester's connection was lost)" : "");

  // The node back, for whatever runs next.
  if (!whileSupervising(fleet, [&] { return bool(env->runClusterNode("start", kStoppedNode)); })) return 1;
  return allBack >= 0 && twice == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come, also in a file
  bool ownAccounts = false;
  bool cluster = false;
  int n = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accounts") == 0) {
      ownAccounts = true;
    } else if (std::strcmp(argv[i], "--cluster") == 0) {
      cluster = true;
    } else {
      n = std::atoi(argv[i]);
    }
  }
  if (n < 1 || n > 500) {
    std::fprintf(stderr, "usage: fleet_sim [--accounts | --cluster] [N], 1 <= N <= 500\n");
    return 2;
  }
  if (cluster) return runCluster(n);
  auto env = HarnessEnv::load();
  if (!env) {
    std::fprintf(stderr, "no test services: %s\n", env.error().text.c_str());
    return 2;
  }
  std::optional<quorvel::rpc::RpcClient> client;
  if (auto connected = quorvel::rpc::RpcClient::connect(quorvel::test::endpointOf(*env))) {
    client.emplace(std::move(*connected));
  } else {
    std::fprintf(stderr, "no client: %s\n", connected.error().text.c_str());
    return 2;
  }

  HostAccounts hostAccounts(*env);  // deleted after the fleet has stopped
  Fleet fleet(*env, n);
  auto& agents = fleet.agents();
  std::vector<std::string> ids;
  for (Agent& a : agents) ids.push_back(a.box->serverId());
  if (ownAccounts) {
    auto start = SteadyClock::now();
    const long long withoutAccounts = accountTablesMemory(*env);
    if (std::string failed = hostAccounts.make(ids); !failed.empty()) {
      std::fprintf(stderr, "no host accounts: %s\n", failed.c_str());
      return 1;
    }
    const std::string rest = "rabbit_server=" + env->brokerHost + ":" + std::to_string(env->brokerPort) +
                             "\nca_certificate=" + env->ca + "\nclient_certificate=" + env->clientCert +
                             "\nclient_key=" + env->clientKey + "\nservice_user=" + env->brokerUser + "\n";
    for (size_t i = 0; i < agents.size(); ++i) {
      const HostAccount& a = hostAccounts.accounts()[i];
      agents[i].box->setBrokerSettings("rabbit_user=" + a.user + "\nrabbit_password=" + a.password + "\n" + rest);
    }
    const double took = secondsSince(start);
    const long long withAccounts = accountTablesMemory(*env);
    std::printf("host accounts: %d made in one import in %.1f s; the broker's tables of users and permissions: "
                "%.1f KiB before, %.1f KiB after, %.2f KiB per account\n",
                n, took, static_cast<double>(withoutAccounts) / 1024.0, static_cast<double>(withAccounts) / 1024.0,
                static_cast<double>(withAccounts - withoutAccounts) / 1024.0 / n);
  }

  // 1. Baseline: the first agent alone.
  const long long memoryBefore = brokerMemory(*env);
  fleet.start(agents[0]);
  auto phase = SteadyClock::now();
  while (fleet.supervise() < 1 && secondsSince(phase) < 60) std::this_thread::sleep_for(50ms);
  if (!agents[0].ready) {
    std::fprintf(stderr, "the first agent did not start:\n%s\n", agents[0].process->stderrText().c_str());
    return 1;
  }
  int failures = 0;
  std::vector<double> alone = roundTrips(*client, {ids[0]}, 200, failures);
  std::printf("baseline, one agent: round trip p50 %.2f ms, p99 %.2f ms\n", percentile(alone, 0.5),
              percentile(alone, 0.99));

  // 2. Start-up of the whole fleet.
  phase = SteadyClock::now();
  for (size_t i = 1; i < agents.size(); ++i) fleet.start(agents[i]);
  fleet.startToReady_.clear();
  int ready = 0;
  while ((ready = fleet.supervise()) < n && secondsSince(phase) < kPhaseLimit.count()) {
    std::this_thread::sleep_for(50ms);
  }
  const double allReady = secondsSince(phase);
  std::printf("start-up: %d of %d ready after %.1f s (start to ready p50 %.2f s, p99 %.2f s); %d starts failed\n",
              ready, n, allReady, percentile(fleet.startToReady_, 0.5), percentile(fleet.startToReady_, 0.99),
              fleet.failedStarts_);
  if (ready < n) return 1;
  std::this_thread::sleep_for(5s);
  const long long memoryAfter = brokerMemory(*env);
  std::vector<double> rss;
  for (Agent& a : agents) rss.push_back(static_cast<double>(rssKiB(a.process->pid())));
  std::printf("broker memory: %.1f MiB before, %.1f MiB with %d agents: %.1f KiB per agent\n",
              static_cast<double>(memoryBefore) / 1048576.0, static_cast<double>(memoryAfter) / 1048576.0, n,
              static_cast<double>(memoryAfter - memoryBefore) / 1024.0 / n);
  std::printf("agent RSS: p50 %.1f MiB, max %.1f MiB\n", percentile(rss, 0.5) / 1024.0, percentile(rss, 1.0) / 1024.0);

  // 3. Round trips across the fleet while every agent samples (they have run for a while: the
  // statistics job every 5 s, the alarm job every 30 s).
  std::this_thread::sleep_for(10s);
  failures = 0;
  std::vector<double> across = roundTrips(*client, ids, std::max(1000, 5 * n), failures);
  std::printf("across the fleet: %zu round trips, p50 %.2f ms (x%.2f the baseline), p99 %.2f ms (x%.2f), "
              "%d failed\n",
              across.size(), percentile(across, 0.5), percentile(across, 0.5) / percentile(alone, 0.5),
              percentile(across, 0.99), percentile(across, 0.99) / percentile(alone, 0.99), failures);
  if (fleet.supervise() < n) std::printf("warning: agents ended while sampling\n");

  // 4. Broker restart: the fleet exits, the service manager restarts each after its delay.
  client->close();
  const int startsBefore = fleet.starts_, failedBefore = fleet.failedStarts_;
  fleet.startToReady_.clear();
  fleet.readyAt_.clear();
  auto stopAt = SteadyClock::now();
  if (!whileSupervising(fleet, [&] { return bool(env->runServices("stop-broker")); })) return 1;
  while (fleet.running() > 0 && secondsSince(stopAt) < 120) {
    fleet.supervise();
    std::this_thread::sleep_for(50ms);
  }
  std::printf("broker stopped: every agent exited within %.1f s\n", secondsSince(stopAt));
  if (!whileSupervising(fleet, [&] { return bool(env->runServices("start-broker")); })) return 1;
  auto backAt = SteadyClock::now();
  std::printf("broker started again %.1f s after it was stopped\n", std::chrono::duration<double>(backAt - stopAt).count());
  auto reconnected = quorvel::rpc::RpcClient::connect(quorvel::test::endpointOf(*env));
  if (!reconnected) return 1;
  client.emplace(std::move(*reconnected));

  // Every agent must answer a request once it awaits them again.
  std::vector<bool> answered(agents.size(), false);
  int answering = 0;
  long long peakMemory = 0;
  std::string alarms = "[]";
  auto lastSample = SteadyClock::now() - 10s;
  while (answering < n && secondsSince(backAt) < kPhaseLimit.count()) {
    fleet.supervise();
    for (size_t i = 0; i < agents.size(); ++i) {
      if (answered[i] || !agents[i].ready) continue;
      if (client->call(ids[i], "gettz", 5s)) {
        answered[i] = true;
        ++answering;
      }
    }
    if (secondsSince(lastSample) >= 2) {
      lastSample = SteadyClock::now();
      peakMemory = std::max(peakMemory, brokerMemory(*env));
      std::string now = brokerAlarms(*env);
      if (now != "[]" && now != "?") alarms = now;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The storm: from the first agent that got through to the broker again to the last one.
  double storm = 0;
  if (!fleet.readyAt_.empty()) {
    auto [first, last] = std::minmax_element(fleet.readyAt_.begin(), fleet.readyAt_.end());
    storm = std::chrono::duration<double>(*last - *first).count();
  }
  std::printf("after the broker restart: %d of %d answer again %.1f s after the broker was stopped; all were ready "
              "%.1f s after the first one got through; %d starts, %d of them failed while the broker was away or "
              "booting; start to ready p50 %.2f s, p99 %.2f s\n",
              answering, n, secondsSince(stopAt), storm, fleet.starts_ - startsBefore,
              fleet.failedStarts_ - failedBefore, percentile(fleet.startToReady_, 0.5),
              percentile(fleet.startToReady_, 0.99));
  std::printf("reconnect storm: broker memory peak %.1f MiB; resource alarms: %s\n",
              static_cast<double>(peakMemory) / 1048576.0, alarms.c_str());
  return answering == n ? 0 : 1;
}
