// The idle agent beside Debian's zabbix_agentd over the same stretch of time, in one run, so
// that only the comparison counts. For each process tree (the program and everything it has
// started): resident and proportional set size at the end (smaps_rollup), CPU time spent
// during the window (schedstat of every live thread, user + system of reaped children), and
// wake-ups (context switches of every thread); for the agent also per thread. The agent runs in a sandbox against the test broker with
// the Asterisk stand-in, so its 5-second job starts the CLI three times as on a PBX host; its
// own CPU time and that of its children are shown apart.
//
// Most of the agent's own CPU time goes to starting those CLI runs (a clone, a wait for the
// exec, unmapping the spawn stack, the pipe and the reaping), which a program that samples
// nothing does not pay. So that this share can be told apart, the benchmark ends each round by
// making as many runs of the stand-in as the agent made in the window, through the same
// process runner, from a bare process of its own with the agent's number of idle threads, and
// prints that thread's CPU time as "reference".
//
// zabbix_agentd runs with a configuration of its own in a temporary directory: passive checks
// on 127.0.0.1 only, no active checks, log and PID file in that directory; it is stopped by
// its PID. Install it first with bench/idle_footprint_setup.sh.
//
// Needs root and the test services, run in a network namespace of one's own:
//   QUORVEL_TEST_ENV=<state>/env bench/idle_footprint_bench [seconds=120] [rounds=1]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/asterisk.h"
#include "common/process.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quorvel::test::AgentSandbox;
using quorvel::test::HarnessEnv;
using quorvel::test::readFile;
using quorvel::test::TempDir;

constexpr const char* kZabbix = "/usr/sbin/zabbix_agentd";

// Fields 4 (ppid) and 16-17 (cutime, cstime) of /proc/<pid>/stat.
struct Stat {
  pid_t ppid = 0;
  long long children = 0;  // cutime + cstime, clock ticks: reaped children
};

std::optional<Stat> readStat(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  if (f.size() < 15) return std::nullopt;  // f[0] is field 3 (state)
  Stat s;
  s.ppid = std::stoi(f[1]);
  s.children = std::stoll(f[13]) + std::stoll(f[14]);
  return s;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
  }
  if (dir) ::closedir(dir);
  return pids;
}

// `root` and its live descendants.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : allPids()) {
    if (auto s = readStat(pid)) parent[pid] = s->ppid;
  }
  std::vector<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      bool inTree = std::find(out.begin(), out.end(), ppid) != out.end();
      if (inTree && std::find(out.begin(), out.end(), pid) == out.end()) {
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

long long kbField(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + name.size() + 2);
}

struct Thread {
  std::string name;
  double cpu = 0;          // seconds on a processor (schedstat, nanosecond resolution)
  long long wakeups = 0;   // voluntary and involuntary context switches
};

struct Sample {
  double rootCpu = 0;         // seconds: the threads of the root process itself
  double childrenCpu = 0;     // seconds: its live descendants and every reaped child
  long long wakeups = 0;      // context switches of every thread of the tree
  long long rssKb = 0, pssKb = 0;
  int processes = 0, threads = 0;
  std::map<std::string, Thread> rootThreads;  // by thread id
};

Sample sample(pid_t root) {
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Sample s;
  for (pid_t pid : tree(root)) {
    auto st = readStat(pid);
    if (!st) continue;
    ++s.processes;
    s.childrenCpu += static_cast<double>(st->children) / hz;
    const std::string rollup = "\n" + readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    s.rssKb += kbField(rollup, "Rss");
    s.pssKb += kbField(rollup, "Pss");
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(taskDir.c_str());
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
      if (e->d_name[0] == '.') continue;
      ++s.threads;
      const std::string task = taskDir + "/" + e->d_name;
      const std::string status = "\n" + readFile(task + "/status");
      Thread t;
      t.wakeups = kbField(status, "voluntary_ctxt_switches") + kbField(status, "nonvoluntary_ctxt_switches");
      t.cpu = std::atof(readFile(task + "/schedstat").c_str()) / 1e9;
      t.name = readFile(task + "/comm");
      if (!t.name.empty()) t.name.pop_back();
      s.wakeups += t.wakeups;
      (pid == root ? s.rootCpu : s.childrenCpu) += t.cpu;
      if (pid == root) s.rootThreads[e->d_name] = t;
    }
    if (dir) ::closedir(dir);
  }
  return s;
}

pid_t startZabbix(const TempDir& dir) {
  const std::string conf = dir.write("zabbix_agentd.conf",
                                     "PidFile=" + dir.file("zabbix_agentd.pid") + "\n"
                                     "LogType=file\nLogFile=" + dir.file("zabbix_agentd.log") + "\n"
                                     "Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=10050\n"
                                     "Hostname=idle-bench\nAllowRoot=1\n");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kZabbix, kZabbix, "-f", "-c", conf.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

void print(const char* name, const Sample& a, const Sample& b, double seconds) {
  std::printf("%-15s %3d proc %3d thr  RSS %6.2f MB  PSS %5.2f MB  CPU own %6.3f s  children %6.3f s  "
              "wake-ups %6lld (%.1f/s)\n",
              name, b.processes, b.threads, static_cast<double>(b.rssKb) / 1024, static_cast<double>(b.pssKb) / 1024,
              b.rootCpu - a.rootCpu, b.childrenCpu - a.childrenCpu, b.wakeups - a.wakeups,
              static_cast<double>(b.wakeups - a.wakeups) / seconds);
  for (const auto& [tid, t] : b.rootThreads) {
    auto before = a.rootThreads.find(tid);
    const Thread zero;
    const Thread& was = before == a.rootThreads.end() ? zero : before->second;
    std::printf("    thread %-8s %-16s CPU %7.4f s  wake-ups %5lld\n", tid.c_str(), t.name.c_str(), t.cpu - was.cpu,
                t.wakeups - was.wakeups);
  }
}

std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// CPU time of the calling thread for `runs` runs of the Asterisk stand-in through the agent's
// process runner, the three sampling commands in turn, while five other threads sleep as the
// agent's do.
double referenceSpawnCpu(std::size_t runs) {
  TempDir state;
  ::setenv("QUORVEL_ASTERISK_FIXTURES", QUORVEL_TEST_FIXTURES "/asterisk", 1);
  ::setenv("QUORVEL_ASTERISK_STATE", state.path().c_str(), 1);
  std::vector<std::jthread> sleepers;
  for (int i = 0; i < 5; ++i) {
    sleepers.emplace_back([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1s);
    });
  }
  quorvel::SystemProcessRunner runner;
  const char* commands[] = {"core show calls", "sip show peers", "pjsip show endpoints"};
  timespec start{};
  timespec end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (std::size_t i = 0; i < runs; ++i) {
    (void)runner.run(QUORVEL_TEST_STANDINS "/asterisk", {"-rx", commands[i % 3]}, quorvel::kAsteriskCliLimits);
    std::this_thread::sleep_for(20ms);  // the agent's runs are spread out too
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  auto env = HarnessEnv::load();
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().text.c_str());
    return 1;
  }
  if (::access(kZabbix, X_OK) != 0) {
    std::fprintf(stderr, "%s missing: run bench/idle_footprint_setup.sh first\n", kZabbix);
    return 1;
  }
  for (int round = 1; round <= rounds; ++round) {
    AgentSandbox agent(*env, "idle-bench");
    agent.box().install(QUORVEL_TEST_STANDINS "/asterisk", "/usr/sbin/asterisk");
    const std::string commandsLog = agent.box().mkdir("/var/lib/asterisk-standin") + "/commands.log";
    auto process = agent.box().start({"/usr/sbin/quorvel-network-agent"},
                                     {{"QUORVEL_ASTERISK_FIXTURES", QUORVEL_TEST_FIXTURES "/asterisk"},
                                      {"QUORVEL_ASTERISK_STATE", "/var/lib/asterisk-standin"}});
    if (!process.waitForLog(" [*] Awaiting requests", 40s)) {
      std::fprintf(stderr, "agent did not come up:\n%s\n", process.stderrText().c_str());
      return 1;
    }
    TempDir zabbixDir;
    const pid_t zabbix = startZabbix(zabbixDir);
    std::this_thread::sleep_for(3s);  // both settled: zabbix_agentd has forked its workers
    if (::waitpid(zabbix, nullptr, WNOHANG) != 0) {
      std::fprintf(stderr, "zabbix_agentd did not start:\n%s\n", readFile(zabbixDir.file("zabbix_agentd.log")).c_str());
      return 1;
    }

    const Sample agentBefore = sample(process.pid());
    const Sample zabbixBefore = sample(zabbix);
    const std::size_t runsBefore = countLines(readFile(commandsLog));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample agentAfter = sample(process.pid());
    const Sample zabbixAfter = sample(zabbix);
    const std::size_t runs = countLines(readFile(commandsLog)) - runsBefore;

    ::kill(zabbix, SIGTERM);
    ::waitpid(zabbix, nullptr, 0);
    process.kill();

    std::printf("round %d of %d, idle for %d s\n", round, rounds, seconds);
    print("agent", agentBefore, agentAfter, seconds);
    print("zabbix_agentd", zabbixBefore, zabbixAfter, seconds);
    const double zabbixCpu =
        zabbixAfter.rootCpu + zabbixAfter.childrenCpu - zabbixBefore.rootCpu - zabbixBefore.childrenCpu;
    const double agentCpu = agentAfter.rootCpu - agentBefore.rootCpu;
    const double reference = referenceSpawnCpu(runs);
    std::printf("reference       %zu runs of the CLI stand-in from a bare process: CPU %.3f s\n", runs, reference);
    std::printf("ratios: PSS %.2f, agent's own CPU / zabbix_agentd tree CPU %.2f (%.2f without the reference)\n\n",
                static_cast<double>(agentAfter.pssKb) / static_cast<double>(zabbixAfter.pssKb),
                zabbixCpu > 0 ? agentCpu / zabbixCpu : 0.0,
                zabbixCpu > 0 ? std::max(0.0, agentCpu - reference) / zabbixCpu : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
