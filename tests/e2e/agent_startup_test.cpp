// The agent from process start to its steady state, against the real broker and database:
// what it declares, how it refuses a broker it must not trust, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_listener.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

class AgentStartup : public AgentTest {};

void expectNoSecrets(const std::string& log, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // The message leaves the secret out, so a failing test does not print it either.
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
    // Each case gets a sandbox of its own, so no settings or log carry over. The key is the same
    // in all of them, which works because every agent has to exit before the next starts.
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(c.settings);
    auto process = agent.start();
    auto status = process.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << c.why << ": still running";
    EXPECT_EQ(*status, 1) << c.why;
    std::string log = process.stderrText();
    // One such line together with exit status 1 shows that the agent gives up on a failed first
    // connection and does not retry.
    EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: "), 1) << c.why << "\n" << log;
    EXPECT_EQ(process.countLog(" [*] Host: "), 0) << c.why;
    expectNoSecrets(log, secretsOf(env_, agent));
    // Checked apart from the others because secretsOf lists the real broker password, not the one
    // made up for the last case.
    EXPECT_EQ(log.find("wrong-password"), std::string::npos) << c.why;
  }
}

// The second line of a PEM file: the start of its base64 body.
std::string bodyLineOf(const std::string& path) {
  const std::string text = readFile(path);
  const auto start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(AgentStartup, EachFailedConnectNamesItsCause) {
  // The fatal line keeps its form; the text after it says what there is to fix: which file and
  // why, whose certificate failed which check, that the broker refused our certificate and with
  // which alert. Before, the file cases and a refused certificate all read "a SSL error
  // occurred", and a client pair that could not be loaded was left out without a word. It is
  // still left out (a broker may take us without one), and the broker's refusal names why.
  ASSERT_FALSE(env_.expiredServerCert.empty())
      << "the test services predate QUORVEL_TEST_EXPIRED_SERVER_CERT; restart them";
  TlsListener expired("127.0.1.12", 0, env_.expiredServerCert, env_.expiredServerKey);
  ASSERT_EQ(expired.error(), "");
  const std::string testCa = "\"CN=Quorvel Test CA,O=Quorvel Test\"";
  struct Case {
    const char* why;
    std::string settings;                      // lines after the good ones; a later line wins
    std::map<std::string, std::string> files;  // put into the sandbox first
    std::string error;                         // all of the text after the fatal line's description
    // When the broker's refusal is an alert after the handshake, its reset can reach us before
    // the alert does (seen under ASan): then the failure is this text. Empty: no alert involved.
    std::string withoutAlert = {};
  } cases[] = {
      {"client_key names a missing file",
       "client_key=/etc/quorvel/client.key\n",
       {},
       "a SSL error occurred: the broker wants a client certificate and ours was left out (cannot load client key "
       "/etc/quorvel/client.key: No such file or directory): tlsv13 alert certificate required",
       "a SSL error occurred (client certificate left out: cannot load client key /etc/quorvel/client.key: No such "
       "file or directory)"},
      {"ca_certificate names a missing file",
       "ca_certificate=/etc/quorvel/ca.pem\n",
       {},
       "cannot load CA certificate /etc/quorvel/ca.pem: No such file or directory"},
      {"ca_certificate names a directory",
       "ca_certificate=/etc/quorvel\n",
       {},
       "cannot load CA certificate /etc/quorvel: Is a directory"},
      {"ca_certificate holds no certificate",
       "ca_certificate=/etc/quorvel/ca.pem\n",
       {{"/etc/quorvel/ca.pem", "-- paste the CA certificate here --\n"}},
       "cannot load CA certificate /etc/quorvel/ca.pem: no PEM certificate in it"},
      {"client_key is another certificate's key",
       "client_key=" + env_.rogueKey + "\n",
       {},
       "a SSL error occurred: the broker wants a client certificate and ours was left out (client key " +
           env_.rogueKey + " does not match client certificate " + env_.clientCert +
           " (key values mismatch)): tlsv13 alert certificate required",
       "a SSL error occurred (client certificate left out: client key " + env_.rogueKey +
           " does not match client certificate " + env_.clientCert + " (key values mismatch))"},
      {"client_certificate without client_key", "client_key=\n", {},
       "a SSL error occurred: the broker wants a client certificate and ours was left out (client certificate " +
           env_.clientCert + " is given without its client key): tlsv13 alert certificate required",
       "a SSL error occurred (client certificate left out: client certificate " + env_.clientCert +
           " is given without its client key)"},
      {"the broker's certificate is of a CA we do not trust",
       "ca_certificate=" + env_.rogueCa + "\n",
       {},
       "SSL peer cert verification failed: self-signed certificate in certificate chain: certificate 1 of the "
       "broker's chain " +
           testCa + " issued by " + testCa + "; we trust only " + env_.rogueCa +
           " (\"CN=Rogue Test CA,O=Rogue Test\")"},
      {"the broker's certificate has expired",
       "rabbit_server=127.0.1.12:" + std::to_string(expired.port()) + "\n",
       {},
       "SSL peer cert verification failed: certificate has expired: the broker's certificate \"CN=localhost,O=Quorvel "
       "Test\" issued by " +
           testCa + ", valid until Feb  1 00:00:00 2020 GMT"},
      // TLS 1.3: the broker judges our certificate after the handshake, so its alert ends the login.
      {"the broker refuses a client certificate of another CA",
       "client_certificate=" + env_.rogueCert + "\nclient_key=" + env_.rogueKey + "\n",
       {},
       "a SSL error occurred: the broker refused our client certificate " + env_.rogueCert +
           " (\"CN=rogue-agent,O=Rogue Test\" issued by \"CN=Rogue Test CA,O=Rogue Test\"): tlsv1 alert unknown ca",
       "a SSL error occurred"},
      {"no client certificate is configured",
       "client_certificate=\nclient_key=\n",
       {},
       "a SSL error occurred: the broker wants a client certificate and none is configured: tlsv13 alert "
       "certificate required",
       "a SSL error occurred"},
  };
  const std::vector<std::string> keyLines{bodyLineOf(env_.clientKey), bodyLineOf(env_.rogueKey)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(env_.brokerSettings() + c.settings);
    for (const auto& [path, content] : c.files) agent.box().put(path, content, 0600);
    auto process = agent.start();
    auto status = process.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string log = process.stderrText();
    const std::string fatal = " [!] Failed to connect to Quorvel Messaging Network: ";
    const int named = process.countLog(fatal + c.error + "\n");
    const int alertLost = c.withoutAlert.empty() ? 0 : process.countLog(fatal + c.withoutAlert + "\n");
    EXPECT_EQ(named + alertLost, 1) << log;
    EXPECT_EQ(process.countLog(" [*] Host: "), 0);
    expectNoSecrets(log, secretsOf(env_, agent));
    expectNoSecrets(log, keyLines);
  }
}

TEST_F(AgentStartup, MissingBrokerSettingsAreNamedAtConnect) {
  AgentSandbox agent(env_, tag());
  // The constructor has already written this file, so it has to be taken away before the start.
  agent.box().remove("/etc/quorvel/network-agent.conf");
  auto process = agent.start();
  // waitExit gives an optional, and an empty one is unequal to 1, so an agent still running after
  // 20 s fails here too.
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
