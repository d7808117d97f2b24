// The agent from process start to its steady state, against the real broker and database:
// what it declares, how it refuses a broker it must not trust, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/notify_socket.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

class AgentStartup : public AgentTest {};

void expectNoSecrets(const std::string& log, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

TEST_F(AgentStartup, DeclaresItsQueueAndExchangeAndConsumes) {
  // Started as systemd starts it (Type=notify, WatchdogSec=2s): the broker it connects to
  // (never its account) in STATUS=, READY=1 only once it awaits requests and the queue it
  // serves, then WATCHDOG=1 from the scheduler's loop (its rate is the scheduler test's).
  AgentSandbox agent(env_, tag());
  NotifySocket notify((agent.box().dir() / "notify").string());
  auto process = agent.box().start({"/usr/sbin/quorvel-network-agent"},
                                   {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "2000000"}});
  const auto connecting = notify.receive(40s);
  EXPECT_EQ(connecting, "STATUS=Connecting to broker " + env_.brokerHost + ":" + std::to_string(env_.brokerPort))
      << process.stderrText();
  expectNoSecrets(connecting.value_or(""), secretsOf(env_, agent));
  EXPECT_EQ(connecting.value_or("").find(env_.brokerUser), std::string::npos) << "the account stays out";
  EXPECT_EQ(notify.receive(40s), "READY=1") << process.stderrText();
  EXPECT_EQ(process.countLog(" [*] Awaiting requests"), 1) << "ready is told after the line, not before";
  EXPECT_EQ(notify.receive(5s), "STATUS=Serving queue " + agent.queue());
  for (int beat = 0; beat < 2; ++beat) EXPECT_EQ(notify.receive(5s), "WATCHDOG=1") << "beat " << beat;
  ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 40s)) << process.stderrText();
  EXPECT_EQ(process.countLog(" [*] Host: " + agent.serverId() + "\n"), 1) << process.stderrText();

  auto queues = env_.runRabbitmqctl({"list_queues", "name", "durable", "auto_delete", "exclusive", "consumers"});
  ASSERT_TRUE(queues);
  EXPECT_NE(queues->out.find(agent.queue() + "\tfalse\ttrue\tfalse\t1\n"), std::string::npos)
      << "non-durable, auto-delete, one consumer:\n" << queues->out;
  EXPECT_EQ(agent.queue().size(), 14u);

  auto exchanges = env_.runRabbitmqctl({"list_exchanges", "name", "type", "durable", "auto_delete"});
  ASSERT_TRUE(exchanges);
  EXPECT_NE(exchanges->out.find("logs_topic\ttopic\ttrue\tfalse\n"), std::string::npos) << exchanges->out;

  EXPECT_TRUE(process.running());
  process.kill();
  expectNoSecrets(process.stderrText(), secretsOf(env_, agent));

  // Log lines: "YYYY/MM/DD HH:MM:SS" and a blank before each message.
  std::string log = process.stderrText();
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[7], '/');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log[19], ' ');
}

TEST_F(AgentStartup, RefusesBrokersItMustNotTrust) {
  struct Case {
    const char* why;
    std::string settings;
  } cases[] = {
      {"broker certificate from another CA",
       "rabbit_user=" + env_.brokerUser + "\nrabbit_password=" + env_.brokerPassword +
           "\nrabbit_server=localhost:5671\nca_certificate=" + env_.rogueCa +
           "\nclient_certificate=" + env_.clientCert + "\nclient_key=" + env_.clientKey + "\n"},
      {"broker certificate for another host name", env_.brokerSettings("127.0.0.1:5671")},
      {"broker refuses our client certificate",
       "rabbit_user=" + env_.brokerUser + "\nrabbit_password=" + env_.brokerPassword +
           "\nrabbit_server=localhost:5671\nca_certificate=" + env_.ca + "\nclient_certificate=" + env_.rogueCert +
           "\nclient_key=" + env_.rogueKey + "\n"},
      {"unusable client pair: no certificate is offered",
       "rabbit_user=" + env_.brokerUser + "\nrabbit_password=" + env_.brokerPassword +
           "\nrabbit_server=localhost:5671\nca_certificate=" + env_.ca + "\nclient_certificate=" + env_.clientCert +
           "\nclient_key=" + env_.rogueKey + "\n"},
      {"wrong password", env_.brokerSettings() + "rabbit_password=wrong-password\n"},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(c.settings);
    auto process = agent.start();
    auto status = process.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << c.why << ": still running";
    EXPECT_EQ(*status, 1) << c.why;
    std::string log = process.stderrText();
    EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: "), 1) << c.why << "\n" << log;
    EXPECT_EQ(process.countLog(" [*] Host: "), 0) << c.why;
    expectNoSecrets(log, secretsOf(env_, agent));
    EXPECT_EQ(log.find("wrong-password"), std::string::npos) << c.why;
  }
}

TEST_F(AgentStartup, MissingBrokerSettingsAreNamedAtConnect) {
  AgentSandbox agent(env_, tag());
  agent.box().remove("/etc/quorvel/network-agent.conf");
  auto process = agent.start();
  EXPECT_EQ(process.waitExit(20s), 1);
  EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: "), 1) << process.stderrText();
  EXPECT_NE(process.stderrText().find("/etc/quorvel/network-agent.conf"), std::string::npos) << process.stderrText();
}

TEST_F(AgentStartup, OptionsHostFilesAndTheirExitStatuses) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool settingsFile;
    bool keyFile;
    int status;
    const char* logLine;
  } cases[] = {
      {"-h prints the usage", {"-h"}, true, true, 2, "Usage of "},
      {"-help prints the usage", {"-help"}, true, true, 2, "Usage of "},
      {"an unknown option", {"-verbose"}, true, true, 2, "flag provided but not defined: -verbose"},
      {"a bad switch value", {"-debug=maybe"}, true, true, 2, "Usage of "},
      {"no host settings file", {}, false, true, 0,
       " [!] No quorvel configuration found: open /etc/quorvel.conf: No such file or directory\n"},
      {"no server key", {"--debug=true"}, true, false, 1,
       " [!] You must register your server to use this module: open /etc/quorvel.key: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag());
    if (!c.settingsFile) agent.box().remove("/etc/quorvel.conf");
    if (!c.keyFile) agent.box().remove("/etc/quorvel.key");
    auto process = agent.start(c.args);
    auto status = process.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << c.why;
    EXPECT_EQ(*status, c.status) << c.why << "\n" << process.stderrText();
    EXPECT_NE(process.stderrText().find(c.logLine), std::string::npos) << c.why << "\n" << process.stderrText();
    if (c.status == 2) {
      EXPECT_EQ(process.countLog("[*]"), 0) << c.why << ": nothing is opened before the options are read";
    }
  }
}

}  // namespace
}  // namespace quorvel::test
