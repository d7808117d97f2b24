// Backups through the real broker: a sandboxed agent with the backup engine stand-in at its real
// path and the real openssl; the test plays the remote service (requests, events) and its storage
// (a loopback HTTP server).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/process.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {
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

class BackupE2e : public AgentTest {};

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

}  // namespace
}  // namespace quorvel::testing
