// quorvelctl beside a sandboxed agent on the real broker and database: its status while the agent
// runs (through the control socket) and after it was killed (from the files, with the stale
// socket still there), a caller that is not root, a caller that connects and says nothing, the
// first alarm cycle in the status, and no secret in any output; unblock through the agent and
// without it, with the Asterisk stand-in at /usr/sbin/asterisk.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alarms/trunk_blocks.h"
#include "common/version.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/control_support.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kBlocks = "/var/lib/quorvel/trunk-blocks.json";

class ControlE2e : public AgentTest {
 protected:
  // Runs quorvelctl in the running agent's namespace and keeps what it printed.
  CtlOutcome ctl(const std::vector<std::string>& args, bool asNobody = false) {
    CtlOutcome run = ctlInside(process_->pid(), args, asNobody);
    printed_ += run.out + run.err;
    return run;
  }
  Json json(const CtlOutcome& run) {
    Json doc = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not one JSON document: " << run.out;
    return doc;
  }
  std::string printed_;
};

TEST_F(ControlE2e, StatusWhileTheAgentRunsAndAfterItStopped) {
  AgentSandbox agent(env_, tag());
  agent.box().install(QUORVEL_CTL_BIN, kCtlPath);
  const std::int64_t due = nowUnix() + 3600;
  agent.box().put(kBlocks, alarms::encodeTrunkBlocks({{"9201", "5", due, "ctl-e2e", due}}), 0600);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  const std::int64_t started = nowUnix();

  CtlOutcome run = ctl({"status", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json s = json(run);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["pid"], process_->pid());
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["server_id"], agent.serverId());
  EXPECT_EQ(s["broker"], env_.brokerHost + ":" + std::to_string(env_.brokerPort));
  EXPECT_EQ(s["version"], kVersion);
  EXPECT_EQ(s["blocks"], 1) << "the ledger's entry";
  EXPECT_EQ(s["outbox"], 0);
  EXPECT_TRUE(s["last_cycle"].is_null()) << "no alarm cycle in the first 30 s";
  EXPECT_EQ(run.err, "");

  run = ctl({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Agent:        running, pid " + std::to_string(process_->pid()) + ", since "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Server id:    " + agent.serverId() + "\n"), std::string::npos) << run.out;

  run = ctl({"blocks", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json(run), Json::parse(R"([{"trunk":"9201","trunk_name":null,"route":"ctl-e2e","limit":"5",)"
                                   R"("since":null,"until":)" + std::to_string(due) + "}]"));
  run = ctl({"version"});
  EXPECT_EQ(run.out, std::string("quorvelctl ") + std::string(kVersion) + "\n");

  // Root only: the tool says so, and the socket is out of reach anyway.
  run = ctl({"status", "--json"}, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quorvelctl: only root may run quorvelctl\n");
  const std::string inside = "/proc/" + std::to_string(process_->pid()) + "/root/run/quorvel";
  struct stat st {};
  ASSERT_EQ(::stat(inside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((inside + "/control.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A caller that connects and says nothing holds the socket for its 5 s, no longer.
  {
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = inside + "/control.sock";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const auto before = std::chrono::steady_clock::now();
    run = ctl({"status", "--json"});
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(waited, 15s) << "the silent caller held the socket longer than its limit";
    char buffer[256];
    const ssize_t n = ::recv(silent, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
              R"({"ok":false,"error":"no request came within 5 s"})" "\n");
    ::close(silent);
  }

  // The first alarm cycle comes about 30 s after the start.
  for (int i = 0; i < 50 && s["last_cycle"].is_null(); ++i) {
    std::this_thread::sleep_for(1s);
    s = json(ctl({"status", "--json"}));
  }
  ASSERT_FALSE(s["last_cycle"].is_null()) << s.dump() << "\n" << process_->stderrText();
  EXPECT_GE(s["last_cycle"].get<std::int64_t>(), started);
  EXPECT_GE(s["last_cycle_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["last_cycle_raised"], Json::array()) << "a first cycle only takes observations";

  // Killed, it leaves its socket behind: the tool finds nobody serving it and reads the files.
  process_->kill();
  run = ctlAlone(agent.box(), {"status", "--json"});
  printed_ += run.out + run.err;
  EXPECT_EQ(run.status, 3) << run.err;
  s = json(run);
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["pid"].is_null());
  EXPECT_EQ(s["connected"], false);
  EXPECT_TRUE(s["broker"].is_null());
  EXPECT_EQ(s["server_id"], agent.serverId()) << "from the server key";
  EXPECT_EQ(s["blocks"], 1) << "still counted from the ledger";
  EXPECT_EQ(std::filesystem::symlink_status(agent.box().path("/run/quorvel/control.sock")).type(),
            std::filesystem::file_type::socket)
      << "the stale socket is still there";
  run = ctlAlone(agent.box(), {"status"});
  printed_ += run.out + run.err;
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Agent:        not running");

  // The next start replaces the stale socket and serves again.
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  run = ctl({"status", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json(run)["pid"], process_->pid());
  EXPECT_EQ(process_->countLog("No control socket"), 0) << process_->stderrText();

  expectNoSecret(secretsOf(env_, agent), printed_, "quorvelctl's output");
  expectNoSecret(secretsOf(env_, agent), process_->stderrText(), "the agent's log");
}

// The stand-in's "dialplan set global" commands, and its variables in name order.
std::vector<std::string> setCommands(Sandbox& box) {
  std::vector<std::string> out;
  std::istringstream in(readFile(box.path("/usr/share/quorvel-test/asterisk/commands.log")));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("dialplan set global", 0) == 0) out.push_back(line);
  }
  return out;
}
std::string globals(Sandbox& box) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(box.path("/usr/share/quorvel-test/asterisk/globals.state")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST_F(ControlE2e, UnblockPutsTheLimitBackWithTheAgentAndWithoutIt) {
  AgentSandbox agent(env_, tag());
  agent.box().install(QUORVEL_CTL_BIN, kCtlPath);
  agent.box().install(QUORVEL_TEST_STANDINS "/asterisk", "/usr/sbin/asterisk");
  for (const auto& sample : std::filesystem::directory_iterator(QUORVEL_TEST_FIXTURES "/asterisk")) {
    agent.box().put("/usr/share/quorvel-test/asterisk/" + sample.path().filename().string(), readFile(sample.path()));
  }
  agent.box().put("/usr/share/quorvel-test/asterisk/globals.state", "OUTMAXCHANS_2=0\nOUTMAXCHANS_12=0\n");
  const std::int64_t due = nowUnix() + 3600;
  const std::int64_t since = due - 7200;
  agent.box().put(kBlocks,
                  alarms::encodeTrunkBlocks({{"2", "10", due, "ctl-e2e-a", due, since},
                                             {"12", "4", due, "ctl-e2e-a", due, since}}),
                  0600);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));

  CtlOutcome run = ctl({"blocks", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json listed = json(run);
  ASSERT_EQ(listed.size(), 2u) << run.out;
  EXPECT_EQ(listed[0]["since"], since);
  EXPECT_EQ(listed[0]["until"], due);
  EXPECT_EQ(listed[0]["route"], "ctl-e2e-a");

  // An unknown trunk: status 1, named; nothing run, the ledger as it was.
  const std::string before = readFile(agent.box().path(kBlocks));
  run = ctl({"unblock", "99"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("trunk 99"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(agent.box().path(kBlocks)), before);
  EXPECT_TRUE(setCommands(agent.box()).empty());

  // Through the agent: the limit back, the entry gone, the agent's log line.
  run = ctl({"unblock", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Trunk 2: limit 10 put back.\n");
  EXPECT_EQ(setCommands(agent.box()), std::vector<std::string>{"dialplan set global OUTMAXCHANS_2 10"});
  EXPECT_EQ(globals(agent.box()), "OUTMAXCHANS_12=0\nOUTMAXCHANS_2=10\n");
  auto left = alarms::decodeTrunkBlocks(readFile(agent.box().path(kBlocks)));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].trunk, "12");
  EXPECT_TRUE(process_->waitForLog(" [*] Trunk 2 unblocked by quorvelctl: limit 10 put back", 5s))
      << process_->stderrText();

  // Without it: the tool takes the ledger's lock, puts back, and prints the dated line itself.
  process_->kill();
  run = ctlAlone(agent.box(), {"unblock", "--all", "--json"});
  printed_ += run.out + run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json(run), Json::parse(R"({"unblocked":[{"trunk":"12","limit":"4"}]})"));
  EXPECT_NE(run.err.find(" [*] Trunk 12 unblocked by quorvelctl: limit 4 put back\n"), std::string::npos) << run.err;
  EXPECT_EQ(globals(agent.box()), "OUTMAXCHANS_12=4\nOUTMAXCHANS_2=10\n");
  EXPECT_EQ(readFile(agent.box().path(kBlocks)), alarms::encodeTrunkBlocks({}));
  run = ctlAlone(agent.box(), {"unblock", "2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("trunk 2 is not blocked"), std::string::npos) << run.err;
  EXPECT_EQ(setCommands(agent.box()).size(), 2u);
}

}  // namespace
}  // namespace quorvel::test
