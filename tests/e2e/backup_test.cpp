// Backups through the real broker: a sandboxed agent with the backup engine stand-in at its real
// path and the real openssl; the test plays the remote service (requests, events) and its storage
// (a loopback HTTP server).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/process.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr ProcessLimits kLimits{60s, std::size_t{1} << 20};

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Polls `done` every 20 ms for up to `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Pids of the running children of `parent` whose command name is `comm`.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) found.push_back(std::stoi(name));
  }
  return found;
}

// The `want` column of the rows of a rabbitmqctl table (header line first, tab-separated) whose
// `where` column is `key`.
std::vector<std::string> columnWhere(const std::string& table, const std::string& want, const std::string& where,
                                     const std::string& key) {
  const auto rows = rabbitmqctlRows(table);
  if (rows.empty()) return {};
  const auto& header = rows.front();
  const auto wantAt = std::find(header.begin(), header.end(), want) - header.begin();
  const auto whereAt = std::find(header.begin(), header.end(), where) - header.begin();
  std::vector<std::string> found;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& fields = rows[i];
    const auto size = static_cast<std::ptrdiff_t>(fields.size());
    if (wantAt < size && whereAt < size && fields[whereAt] == key) found.push_back(fields[wantAt]);
  }
  return found;
}

class BackupE2e : public AgentTest {
 protected:
  // Drops the agent's broker connection (the one whose channel consumes its request queue), as
  // a lost broker would.
  void closeAgentConnection() {
    auto consumers = env_.runRabbitmqctl({"list_consumers", "channel_pid", "queue_name"});
    ASSERT_TRUE(consumers) << consumers.error().text;
    const auto channels = columnWhere(consumers->out, "channel_pid", "queue_name", "rpc_" + serverId_);
    ASSERT_EQ(channels.size(), 1u) << consumers->out;
    auto listed = env_.runRabbitmqctl({"list_channels", "connection", "pid"});
    ASSERT_TRUE(listed) << listed.error().text;
    const auto connections = columnWhere(listed->out, "connection", "pid", channels[0]);
    ASSERT_EQ(connections.size(), 1u) << listed->out;
    auto closed = env_.runRabbitmqctl({"close_connection", connections[0], "test: broker lost"});
    ASSERT_TRUE(closed && closed->status == 0) << (closed ? closed->err : closed.error().text);
  }
};

TEST_F(BackupE2e, RunUploadAndDownloadThroughTheBroker) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"), 0755);
  agent.box().put("/etc/passwd", readFile("/etc/passwd") + "asterisk:x:4242:4243::/var/lib/asterisk:/usr/sbin/nologin\n");
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  ASSERT_TRUE(client_->listenForEvents());

  // The run: one encrypted archive left, and its link request.
  EXPECT_EQ(ask("startbackup"), "");
  auto requested = nextOwnEvent(60s);
  ASSERT_TRUE(requested) << process_->stderrText();
  std::smatch match;
  const std::regex linkRequest(R"re(\{"serverid":"([0-9a-f]{10})","type":"backup","item":"requestBackupLink","value":"([0-9a-f]{10})/([0-9]{14}\.tar\.aes256)","email":""\})re");
  ASSERT_TRUE(std::regex_match(*requested, match, linkRequest)) << *requested;
  EXPECT_EQ(match[1], serverId_);
  EXPECT_EQ(match[2], serverId_);
  const std::string name = match[3];
  const std::string backupDir = agent.box().path("/var/www/backup");
  // The plain archive is deleted just after the link request is published.
  EXPECT_TRUE(eventually([&] { return namesIn(backupDir) == std::set<std::string>{name}; }))
      << ::testing::PrintToString(namesIn(backupDir));

  TempDir work;
  SystemProcessRunner processes;
  auto decrypted = processes.runWithInput(
      "/usr/bin/openssl",
      {"enc", "-d", "-aes-256-cbc", "-in", backupDir + "/" + name, "-out", work.file("plain.tar"), "-pass", "stdin"},
      "admin-secret\n", kLimits);
  ASSERT_TRUE(decrypted && decrypted->succeeded());
  auto components = processes.run("/usr/bin/tar", {"-xOf", work.file("plain.tar"), "components.txt"}, kLimits);
  ASSERT_TRUE(components);
  EXPECT_EQ(components->output, "as_db,as_config_files,as_sounds,as_dahdi,as_mohmp3\n");

  // The service's answer: one PUT of the whole file, the upload-done event, an empty directory.
  const auto size = std::filesystem::file_size(backupDir + "/" + name);
  LocalHttpServer::Request put;
  LocalHttpServer storage([&](const LocalHttpServer::Request& r) {
    put.head = r.head;
    put.bodyBytes = r.bodyBytes;
    return LocalHttpServer::ok("", 200);
  });
  EXPECT_EQ(ask("backuplink " + base64Encode(storage.url("/store?sig=x")) + " " + serverId_ + "/" + name), "");
  auto done = nextOwnEvent(60s);
  ASSERT_TRUE(done) << process_->stderrText();
  EXPECT_EQ(*done, R"({"serverid":")" + serverId_ + R"(","type":"backup","item":"uploadDone","value":")" + name +
                        R"(","email":""})");
  EXPECT_EQ(storage.requests(), 1);
  EXPECT_EQ(put.head.rfind("PUT /store?sig=x HTTP/1.1\r\n", 0), 0u) << put.head;
  EXPECT_NE(put.head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << put.head;
  EXPECT_NE(put.head.find("\r\nContent-Type: application/gzip\r\n"), std::string::npos) << put.head;
  EXPECT_EQ(put.bodyBytes, size);
  EXPECT_EQ(namesIn(backupDir), std::set<std::string>{});

  // A download is handed to the asterisk user; a later 404 leaves it as it was.
  LocalHttpServer files([](const LocalHttpServer::Request& r) {
    if (r.head.rfind("GET /restore ", 0) == 0) return LocalHttpServer::ok("restored archive", 200);
    return LocalHttpServer::ok("not found", 404);
  });
  const std::string restored = backupDir + "/restore.tgz";
  EXPECT_EQ(ask("downloadbackup " + base64Encode(files.url("/restore")) + " restore.tgz"), "");
  ASSERT_TRUE(eventually([&] { return readFile(restored) == "restored archive"; })) << process_->stderrText();
  struct stat info {};
  ASSERT_EQ(::stat(restored.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4242u);
  EXPECT_EQ(info.st_gid, 4243u);

  EXPECT_EQ(ask("downloadbackup " + base64Encode(files.url("/missing")) + " restore.tgz"), "");
  ASSERT_TRUE(eventually([&] { return files.requests() == 2 && namesIn(backupDir).size() == 1; }));
  EXPECT_EQ(readFile(restored), "restored archive");
  EXPECT_EQ(namesIn(backupDir), std::set<std::string>{"restore.tgz"});

  for (const auto& secret : secretsOf(env_, agent)) {
    EXPECT_EQ(process_->stderrText().find(secret), std::string::npos) << "a secret in the log";
  }
}

// The agent ends in the middle of a run (SIGKILL while openssl encrypts a 2 GiB archive): the
// next start removes the run's plain and encrypted archives, and nothing else.
TEST_F(BackupE2e, StartAfterACrashMidEncryptionRemovesTheRunsFiles) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/usr/share/quorvel/privileged/backupengine", readFile(QUORVEL_TEST_STANDINS "/backupengine"), 0755);
  agent.box().put("/var/www/backup/20260101000000.tar.aes256", "waits for its link");
  agent.box().put("/var/www/backup/restore.tgz", "restored");
  const std::string backupDir = agent.box().path("/var/www/backup");
  const std::set<std::string> before = namesIn(backupDir);
  const std::string pad = std::to_string(std::uint64_t{2} << 30);  // bytes: seconds of openssl
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {}, {{"QUORVEL_BACKUPENGINE_PAD", pad}}));

  EXPECT_EQ(ask("startbackup"), "");
  // Mid-encryption: the plain archive and a part of the encrypted one are there.
  std::string sealed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : namesIn(backupDir)) {
      std::error_code ec;
      if (name.ends_with(".tar.aes256") && !before.contains(name) &&
          std::filesystem::file_size(backupDir + "/" + name, ec) > 0 && !ec) {
        sealed = name;
        return true;
      }
    }
    return false;
  })) << process_->stderrText();
  const std::string plain = sealed.substr(0, sealed.size() - std::string(".aes256").size());
  const std::vector<pid_t> openssl = childrenOf(process_->pid(), "openssl");
  process_->kill();
  for (pid_t pid : openssl) ::kill(pid, SIGKILL);  // in a process group of its own, as it runs
  ASSERT_TRUE(namesIn(backupDir).contains(plain)) << "killed before the run ended";
  ASSERT_EQ(process_->stderrText().find("Requesting backup upload link"), std::string::npos)
      << "killed before the run ended";

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(namesIn(backupDir), before);
  const std::string log = process_->stderrText();
  for (const auto& name : {plain, sealed}) {
    EXPECT_NE(log.find(" [*] Removed /var/www/backup/" + name + " left by an interrupted backup\n"), std::string::npos)
        << log;
  }
  EXPECT_FALSE(std::filesystem::exists(agent.box().path("/var/lib/quorvel") + "/backup-run.json"));
}

// The broker is lost while a download waits for its answer: the agent exits 1, and its next
// start removes the download's temporary file.
TEST_F(BackupE2e, StartAfterABrokerLossMidDownloadRemovesItsTemporaryFile) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/var/www/backup/restore.tgz", "older restore");
  const std::string backupDir = agent.box().path("/var/www/backup");
  const std::set<std::string> before = namesIn(backupDir);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));

  LocalHttpServer silent([](const LocalHttpServer::Request&) { return std::string(); });  // never answers
  EXPECT_EQ(ask("downloadbackup " + base64Encode(silent.url("/restore")) + " restore.tgz"), "");
  std::string temporary;
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : namesIn(backupDir)) {
      if (name.starts_with(".download-")) temporary = name;
    }
    return !temporary.empty() && silent.requests() == 1;
  })) << process_->stderrText();
  ASSERT_NO_FATAL_FAILURE(closeAgentConnection());
  EXPECT_EQ(process_->waitExit(30s), 1) << process_->stderrText();
  ASSERT_TRUE(namesIn(backupDir).contains(temporary));

  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  EXPECT_EQ(namesIn(backupDir), before);
  EXPECT_EQ(readFile(backupDir + "/restore.tgz"), "older restore");
  const std::string log = process_->stderrText();
  EXPECT_NE(log.find(" [*] Removed /var/www/backup/" + temporary + " left by an interrupted download\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorvel::test
