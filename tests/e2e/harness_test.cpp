// Checks of the test harness itself: the sandbox shows programs their real paths over layers that
// vanish afterwards, and the test services are set up the way the end-to-end suites rely on (a
// broker that verifies client certificates and is named only "localhost", a database whose root
// accounts all need the password).
#include <mysql.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/harness_env.h"
#include "tests/support/sandbox.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Sandbox, ProgramReadsUpperLayerAndMachineStaysUnchanged) {
  ASSERT_FALSE(fs::exists("/etc/quorvel.conf")) << "this machine has a real /etc/quorvel.conf";
  Sandbox box;
  box.put("/etc/quorvel.conf", "mysqlrootpwd=secret\n", 0600);
  auto cat = box.start({"/bin/cat", "/etc/quorvel.conf"});
  EXPECT_EQ(cat.waitExit(10s), 0) << cat.stderrText();
  EXPECT_EQ(cat.stdoutText(), "mysqlrootpwd=secret\n");
  EXPECT_FALSE(fs::exists("/etc/quorvel.conf")) << "the file leaked out of the sandbox";
}

TEST(Sandbox, WritesLandInUpperLayerOnly) {
  ASSERT_FALSE(fs::exists("/var/www")) << "this machine has a real /var/www";
  Sandbox box;
  auto mk = box.start({"/bin/mkdir", "-p", "/var/www/backup"});
  ASSERT_EQ(mk.waitExit(10s), 0) << mk.stderrText();
  EXPECT_TRUE(fs::is_directory(box.path("/var/www/backup"))) << "the program's write is not in the upper layer";
  EXPECT_FALSE(fs::exists("/var/www")) << "the program's write reached the machine";

  // A second start sees what the first one left.
  auto ls = box.start({"/bin/ls", "-d", "/var/www/backup"});
  EXPECT_EQ(ls.waitExit(10s), 0) << ls.stderrText();
}

TEST(Sandbox, TmpfsBindsAndWhiteouts) {
  Sandbox box;
  box.addTmpfs("/boot", "size=1m");
  box.install("/bin/echo", "/usr/sbin/quorvel-probe");
  box.remove("/etc/hostname");

  auto fsType = box.start({"/usr/bin/stat", "-f", "-c", "%T", "/boot"});
  EXPECT_EQ(fsType.waitExit(10s), 0) << fsType.stderrText();
  EXPECT_EQ(fsType.stdoutText(), "tmpfs\n") << "/boot is not the test's tmpfs";

  auto empty = box.start({"/bin/ls", "-A", "/boot"});
  EXPECT_EQ(empty.waitExit(10s), 0) << empty.stderrText();
  EXPECT_EQ(empty.stdoutText(), "") << "the tmpfs should hide the machine's /boot";

  auto probe = box.start({"/usr/sbin/quorvel-probe", "installed"});
  EXPECT_EQ(probe.waitExit(10s), 0) << probe.stderrText();
  EXPECT_EQ(probe.stdoutText(), "installed\n");
  EXPECT_FALSE(fs::exists("/usr/sbin/quorvel-probe")) << "the mount point leaked out of the sandbox";

  auto hidden = box.start({"/bin/cat", "/etc/hostname"});
  EXPECT_EQ(hidden.waitExit(10s), 1) << "a whiteout should hide the file: " << hidden.stdoutText();
}

TEST(Sandbox, EnvironmentIsSmallAndOverridable) {
  Sandbox box;
  auto env = box.start({"/usr/bin/env"}, {{"QUORVEL_PROBE", "a=b c"}});
  ASSERT_EQ(env.waitExit(10s), 0) << env.stderrText();
  std::string out = env.stdoutText();
  EXPECT_NE(out.find("\nQUORVEL_PROBE=a=b c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=/usr/local/sbin:"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUORVEL_TEST_"), std::string::npos) << "harness secrets must not reach programs: " << out;
}

TEST(Sandbox, ExitStatusesSignalsAndLogWaits) {
  Sandbox box;
  auto failing = box.start({"/bin/ls", "/nonexistent-quorvel"});
  EXPECT_TRUE(failing.waitForLog("No such file", 10s)) << failing.stderrText();
  EXPECT_EQ(failing.waitExit(10s), 2);
  // An ended program cannot write the text any more, so the wait gives up at once.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(failing.waitForLog("never written", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waitForLog kept waiting on an ended program";

  auto sleeper = box.start({"/bin/sleep", "60"});
  EXPECT_EQ(sleeper.waitExit(100ms), std::nullopt);
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(sleeper.kill(), (ExitStatus{-1, SIGKILL}));
  EXPECT_FALSE(sleeper.running());
}

// What a program starts dies with it when the test kills it.
TEST(Sandbox, KillEndsTheProgramsChildren) {
  Sandbox box;
  auto shell = box.start({"/bin/sh", "-c", "sleep 300 & echo child=$! >&2; wait"});
  ASSERT_TRUE(shell.waitForLog("child=", 10s));
  std::string err = shell.stderrText();
  pid_t grandchild = std::stoi(err.substr(err.find("child=") + 6));
  shell.kill();
  std::string state;
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    state = line.substr(line.rfind(") ") + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "process " << grandchild << " is still in state " << state;
}

// A sanitized program under test must not hide a report behind an expected exit status.
TEST(Sandbox, SanitizerReportFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        Sandbox box;
        auto p = box.start({"/bin/sh", "-c", "echo 'agent.cpp:12:3: runtime error: signed integer overflow' >&2"});
        EXPECT_EQ(p.waitExit(std::chrono::seconds(10)), 0);
      },
      "wrote a sanitizer report");
}

TEST(HarnessEnv, ValuesRunToTheEndOfTheLine) {
  std::string text =
      "QUORVEL_TEST_STATE=/s\nQUORVEL_TEST_SERVICES=/s.sh\nQUORVEL_TEST_CA=/ca\nQUORVEL_TEST_CLIENT_CERT=/c\n"
      "QUORVEL_TEST_CLIENT_KEY=/k\nQUORVEL_TEST_ROGUE_CA=/rca\nQUORVEL_TEST_ROGUE_CERT=/rc\n"
      "QUORVEL_TEST_ROGUE_KEY=/rk\nQUORVEL_TEST_BROKER_HOST=localhost\nQUORVEL_TEST_BROKER_PORT=5671\n"
      "QUORVEL_TEST_BROKER_USER=u\nQUORVEL_TEST_BROKER_PASSWORD=p@:/#x=y z\nQUORVEL_TEST_RABBITMQCTL=/r\n"
      "QUORVEL_TEST_MYSQL_PASSWORD=m\nQUORVEL_TEST_MYSQL_SOCKET=/sock\n";
  auto env = HarnessEnv::parse(text);
  ASSERT_TRUE(env) << env.error().text;
  EXPECT_EQ(env->brokerPassword, "p@:/#x=y z") << "a password may hold any character but a line end";
  EXPECT_EQ(env->brokerPort, 5671);
  EXPECT_EQ(env->mysqlHost, "127.0.0.1") << "defaults for the optional keys";

  auto incomplete = HarnessEnv::parse("QUORVEL_TEST_STATE=/s\n");
  ASSERT_FALSE(incomplete);
  EXPECT_NE(incomplete.error().text.find("QUORVEL_TEST_CA"), std::string::npos) << incomplete.error().text;
}

// Runs openssl s_client against the test broker; true when the TLS session was accepted.
bool tlsAccepted(const HarnessEnv& env, const std::string& connectHost, const std::string& ca,
                 const std::string& cert, const std::string& key) {
  // TLS 1.2, so that a refused client certificate shows in the handshake rather than at the first
  // read (with TLS 1.3 the server refuses it only after the client considers itself connected).
  std::vector<std::string> argv{"openssl", "s_client", "-connect", connectHost + ":" + std::to_string(env.brokerPort),
                                "-verify_hostname", connectHost, "-verify_return_error", "-tls1_2",
                                "-CAfile", ca, "-brief"};
  if (!cert.empty()) argv.insert(argv.end(), {"-cert", cert, "-key", key});
  auto run = runCommand(argv);
  return run && run->status == 0;
}

TEST(TestBroker, VerifiesBothSidesOfTheTlsSession) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  EXPECT_TRUE(tlsAccepted(*env, "localhost", env->ca, env->clientCert, env->clientKey)) << "the good path";
  EXPECT_FALSE(tlsAccepted(*env, "127.0.0.1", env->ca, env->clientCert, env->clientKey))
      << "the server certificate must not name 127.0.0.1";
  EXPECT_FALSE(tlsAccepted(*env, "localhost", env->rogueCa, env->clientCert, env->clientKey))
      << "the broker's certificate must not verify against the rogue CA";
  EXPECT_FALSE(tlsAccepted(*env, "localhost", env->ca, env->rogueCert, env->rogueKey))
      << "the broker must refuse a client certificate of another CA";
  EXPECT_FALSE(tlsAccepted(*env, "localhost", env->ca, "", "")) << "the broker must require a client certificate";

  std::ifstream key(env->clientKey);
  std::string first;
  std::getline(key, first);
  EXPECT_EQ(first, "-----BEGIN RSA PRIVATE KEY-----") << "the client key should be in PKCS #1 form";
  struct stat st {};
  ASSERT_EQ(::stat(env->clientKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TestBroker, HasOnlyTheTestUser) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  auto users = env->runRabbitmqctl({"list_users"});
  ASSERT_TRUE(users) << users.error().text;
  ASSERT_EQ(users->status, 0) << users->err;
  EXPECT_NE(users->out.find(env->brokerUser), std::string::npos) << users->out;
  EXPECT_EQ(users->out.find("guest"), std::string::npos) << "guest must be gone: " << users->out;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

TEST(TestDatabase, RootNeedsThePasswordOverTcp) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  auto connect = [&](const std::string& password) {
    std::unique_ptr<MYSQL, MysqlCloser> db(mysql_init(nullptr));
    bool ok = mysql_real_connect(db.get(), env->mysqlHost.c_str(), env->mysqlUser.c_str(), password.c_str(),
                                 "asterisk", static_cast<unsigned>(env->mysqlPort), nullptr, 0) != nullptr;
    return std::make_pair(ok, std::string(mysql_error(db.get())));
  };
  auto [ok, error] = connect(env->mysqlPassword);
  EXPECT_TRUE(ok) << error;
  EXPECT_FALSE(connect("").first) << "a root account without password is left";

  // Other suites add routes of their own for a while; the sample ones are always there.
  auto routes = env->runMysql(
      "SELECT COUNT(*) FROM asterisk.outbound_routes WHERE (route_id, name) IN ((1, 'national'), (2, 'international'))");
  ASSERT_TRUE(routes) << routes.error().text;
  EXPECT_EQ(routes->out, "2\n") << "the PBX schema with its sample rows should be loaded: " << routes->err;
}

}  // namespace
}  // namespace quorvel::test
