// A broker name that stands for several addresses, as a cluster behind one name does: the agent
// reaches the live one whatever the others do, a fleet spreads over them, and the certificate is
// still checked against the name; a numeric address is checked against the certificate's IP
// address entries. The name's addresses come from the sandbox's /etc/hosts; the harness's broker
// listens on 127.0.0.1, 127.0.1.2 and 127.0.1.3, the tests' own TLS listeners on 127.0.1.9 to
// .11 and ::1, and nothing listens on the other loopback addresses used here, so a connection to
// one of them is refused at once.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amqp/connection.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/tls_listener.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string hostsFile(const std::string& name, const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& address : addresses) text += address + " " + name + "\n";
  return text;
}

// True when this network namespace has no interface but loopback: one that a test run made
// (tools/run-tests.sh, `ip netns`), never the machine's own, whose packet filter we leave alone.
bool inOwnNetworkNamespace() {
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return false;
  bool onlyLoopback = true;
  for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    onlyLoopback = onlyLoopback && std::string(i->if_name) == "lo";
  }
  ::if_freenameindex(interfaces);
  return onlyLoopback;
}

// Drops every packet to address:port in this network namespace while it lives (nftables), so
// that a connection there stays silent, as to a node that lost its power or its route.
class SilentAddress {
 public:
  SilentAddress(const std::string& address, int port) : table_("quorvel_silent_" + std::to_string(::getpid())) {
    const std::string rules = "table inet " + table_ + " {\n  chain out {\n" +
                              "    type filter hook output priority 0; policy accept;\n" + "    ip daddr " +
                              address + " tcp dport " + std::to_string(port) + " counter drop\n  }\n}\n";
    auto added = runCommand({"nft", "-f", "-"}, rules);
    if (!added) {
      error_ = added.error().text;
    } else if (added->status != 0) {
      error_ = "nft: " + added->err;
    }
  }
  ~SilentAddress() {
    if (error_.empty()) (void)runCommand({"nft", "delete", "table", "inet", table_});
  }
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;

  const std::string& error() const { return error_; }
  // Packets dropped so far (the connection attempts' SYNs and their retries).
  long dropped() const {
    auto listed = runCommand({"nft", "list", "table", "inet", table_});
    if (!listed || listed->status != 0) return -1;
    const auto at = listed->out.find("packets ");
    return at == std::string::npos ? -1 : std::stol(listed->out.substr(at + 8));
  }

 private:
  std::string table_;
  std::string error_;
};

class BrokerAddresses : public AgentTest {};

TEST_F(BrokerAddresses, ASilentFirstAddressNeverKeepsTheAgentFromTheLiveOne) {
  // Listed first, 127.0.1.5 is silent, 127.0.1.6 refuses and 127.0.1.3 is the broker (the
  // resolver keeps this order; it would move 127.0.0.1, the source address, to the front). Each
  // start tries the three in an order of its own, each within its share of the 30 s limit, so
  // every one of ten starts in a row gets through. Trying the resolver's order under one
  // deadline, every start waited the whole limit on the silent address and failed.
  if (!inOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own for its packet filter rule";
  SilentAddress silent("127.0.1.5", env_.brokerPort);
  ASSERT_EQ(silent.error(), "");
  AgentSandbox agent(env_, tag());
  agent.box().put("/etc/hosts", hostsFile(env_.brokerHost, {"127.0.1.5", "127.0.1.6", "127.0.1.3"}));
  int connected = 0;
  int metSilent = 0;
  for (int start = 0; start < 10; ++start) {
    const long droppedBefore = silent.dropped();
    auto process = agent.start();
    const bool ready = process.waitForLog(" [*] Awaiting requests", 45s);
    EXPECT_TRUE(ready) << "start " << start << "\n" << process.stderrText();
    EXPECT_EQ(process.countLog("Failed to connect"), 0) << "start " << start << "\n" << process.stderrText();
    connected += ready ? 1 : 0;
    metSilent += silent.dropped() > droppedBefore ? 1 : 0;
    process.kill();
  }
  EXPECT_EQ(connected, 10);
  // About half the starts try the silent address before the live one.
  std::cout << metSilent << " of 10 starts met the silent address\n";
}

TEST_F(BrokerAddresses, AnAddressThatTakesTlsButNeverSpeaksCostsOnlyItsShare) {
  // 127.0.1.9 takes the TLS handshake with the broker's own certificate and then never says a
  // word, as a hung node behind a TLS terminator; 127.0.1.3 is the broker. Each start tries the
  // two in an order of its own, 15 s each for TCP, TLS and the login together, so a start that
  // meets the silent one first is ready through the other within 20 s. With the login given
  // all the time left, such a start waited the whole 30 s limit on it and failed. Starts go on
  // until three have met it first (half of them do; 20 starts at most).
  ASSERT_FALSE(env_.serverCert.empty()) << "the test services predate QUORVEL_TEST_SERVER_CERT; restart them";
  TlsListener silent("127.0.1.9", env_.brokerPort, env_.serverCert, env_.serverKey);
  ASSERT_EQ(silent.error(), "");
  AgentSandbox agent(env_, tag());
  agent.box().put("/etc/hosts", hostsFile(env_.brokerHost, {"127.0.1.9", "127.0.1.3"}));
  const std::string gaveUp = " [!] Broker address 127.0.1.9:" + std::to_string(env_.brokerPort) +
                             ": no AMQP answer within its share of ";
  int metSilent = 0;
  int starts = 0;
  for (; starts < 20 && metSilent < 3; ++starts) {
    const int before = silent.handshakes();
    const auto began = SteadyClock::now();
    auto process = agent.start();
    ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 20s)) << "start " << starts << "\n" << process.stderrText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    const bool met = silent.handshakes() > before;
    metSilent += met ? 1 : 0;
    EXPECT_EQ(process.countLog(gaveUp), met ? 1 : 0) << "start " << starts << "\n" << process.stderrText();
    EXPECT_EQ(process.countLog("; trying the next\n"), met ? 1 : 0) << process.stderrText();
    EXPECT_EQ(process.countLog("Failed to connect"), 0) << process.stderrText();
    std::cout << "start " << starts << (met ? ": silent address first, ready after " : ": ready after ")
              << took.count() << " ms\n";
    process.kill();
  }
  EXPECT_EQ(metSilent, 3) << "in " << starts << " starts";
}

TEST_F(BrokerAddresses, ANumericAddressIsCheckedAgainstTheCertificatesIpEntries) {
  // A relay in front of the broker presents a certificate for 127.0.1.10 and ::1 only (no
  // name). Reached at an address it names the agent serves; at one it does not name the
  // certificate is refused, with OpenSSL's reason. Before, the library's own check compared
  // the address with DNS entries only and refused every numeric address.
  ASSERT_FALSE(env_.ipServerCert.empty()) << "the test services predate QUORVEL_TEST_IP_SERVER_CERT; restart them";
  const TlsListener::Upstream broker{"127.0.0.1", env_.brokerPort, env_.brokerHost, env_.ca, env_.clientCert,
                                     env_.clientKey};
  struct Case {
    const char* why;
    std::string address;
    bool serves;
  } cases[] = {
      {"an IPv4 address the certificate names", "127.0.1.10", true},
      {"an IPv6 address the certificate names", "::1", true},
      {"an address the certificate does not name", "127.0.1.11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TlsListener relay(c.address, 0, env_.ipServerCert, env_.ipServerKey, broker);
    if (c.address == "::1" && !relay.error().empty()) {
      std::cout << "no IPv6 loopback here (" << relay.error() << "): its case is left out\n";
      continue;
    }
    ASSERT_EQ(relay.error(), "");
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(env_.brokerSettings(amqp::hostAndPort(c.address, relay.port())));
    if (c.serves) {
      ASSERT_NO_FATAL_FAILURE(startAgent(agent));
      const std::string reply = ask("getbackupconfig");
      EXPECT_TRUE(reply.starts_with('{')) << reply;
      EXPECT_GE(relay.handshakes(), 1);
      continue;
    }
    auto process = agent.start();
    auto status = process.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: SSL peer cert verification "
                               "failed: IP address mismatch\n"),
              1)
        << process.stderrText();
  }
}

// Which of the broker's addresses the consumer of each queue came through, read from the
// broker's channel names ("<client>:<port> -> <server>:<port> (<number>)").
std::map<std::string, std::string> serverAddressOfConsumers(const HarnessEnv& env) {
  std::map<std::string, std::string> byQueue;
  auto consumers = env.runRabbitmqctl({"-q", "list_consumers", "queue_name", "channel_pid"});
  auto channels = env.runRabbitmqctl({"-q", "list_channels", "pid", "name"});
  if (!consumers || !channels) return byQueue;
  std::map<std::string, std::string> serverOfChannel;
  for (const auto& row : rabbitmqctlRows(channels->out)) {
    if (row.size() < 2) continue;
    const auto arrow = row[1].find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto server = row[1].substr(arrow + 4);
    serverOfChannel[row[0]] = server.substr(0, server.find(':'));
  }
  for (const auto& row : rabbitmqctlRows(consumers->out)) {
    if (row.size() < 2) continue;
    auto channel = serverOfChannel.find(row[1]);
    if (channel != serverOfChannel.end()) byQueue[row[0]] = channel->second;
  }
  return byQueue;
}

TEST_F(BrokerAddresses, AFleetSpreadsOverTheNodes) {
  // Nine agents behind a name with three live addresses, listed in the same order on every
  // host. Taking the resolver's first address, all nine sat on 127.0.0.1; in a random order
  // per start, all nine on one address happens once in 3^8 runs.
  constexpr int kAgents = 9;
  std::vector<std::unique_ptr<AgentSandbox>> agents;
  std::vector<SandboxProcess> processes;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<AgentSandbox>(env_, tag() + std::to_string(i)));
    agents.back()->box().put("/etc/hosts", hostsFile(env_.brokerHost, {"127.0.1.2", "127.0.1.3", "127.0.0.1"}));
    processes.push_back(agents.back()->start());
  }
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(processes[i].waitForLog(" [*] Awaiting requests", 45s)) << "agent " << i << "\n"
                                                                        << processes[i].stderrText();
  }
  // The broker lists a consumer's channel a moment after it answered basic.consume (its
  // statistics come in on a timer), so the listing is asked again until it shows all nine.
  auto byQueue = serverAddressOfConsumers(env_);
  for (int tries = 0; tries < 20; ++tries) {
    const bool all = std::all_of(agents.begin(), agents.end(), [&](const auto& agent) {
      return byQueue.count(agent->queue()) == 1;
    });
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    byQueue = serverAddressOfConsumers(env_);
  }
  std::set<std::string> used;
  std::string seen;
  for (const auto& agent : agents) {
    auto found = byQueue.find(agent->queue());
    ASSERT_NE(found, byQueue.end()) << agent->queue() << " has no consumer the broker lists";
    used.insert(found->second);
    seen += agent->queue() + " via " + found->second + "\n";
  }
  EXPECT_GT(used.size(), 1u) << seen;
  for (const auto& address : used) {
    EXPECT_TRUE(address == "127.0.0.1" || address == "127.0.1.2" || address == "127.0.1.3") << seen;
  }
}

TEST_F(BrokerAddresses, FailuresThatEndTheStart) {
  struct Case {
    const char* why;
    std::string name;
    std::vector<std::string> addresses;
    std::string settings;
    std::vector<std::string> logHolds;
    std::vector<std::string> logLacks;
  } cases[] = {
      // Every address is the broker, whose certificate names localhost only: the name is checked,
      // not the address the library was handed, at every one of them.
      {"a certificate for another name, at each address",
       "broker.test",
       {"127.0.0.1", "127.0.1.2", "127.0.1.3"},
       env_.brokerSettings("broker.test:5671"),
       {"no broker address answered (3 tried): 127.0.", ":5671: SSL peer cert verification failed"},
       {" [*] Host: "}},
      {"no address answers",
       "localhost",
       {"127.0.1.6", "127.0.1.7", "127.0.1.8"},
       env_.brokerSettings(),
       {"no broker address answered (3 tried): 127.0.", ":5671: a socket error occurred: Connection refused\n"},
       {" [*] Host: "}},
      // The first node that answers refuses the login; the others would do the same.
      {"the login is refused",
       "localhost",
       {"127.0.0.1", "127.0.1.2", "127.0.1.3"},
       env_.brokerSettings() + "rabbit_password=wrong-password\n",
       {"Failed to connect to Quorvel Messaging Network: Exception (403) Reason: \"ACCESS_REFUSED"},
       {"no broker address answered", " [*] Host: "}},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(c.settings);
    agent.box().put("/etc/hosts", hostsFile(c.name, c.addresses));
    auto process = agent.start();
    auto status = process.waitExit(45s);
    ASSERT_TRUE(status.has_value()) << c.why << ": still running";
    EXPECT_EQ(*status, 1) << c.why;
    const std::string log = process.stderrText();
    EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: "), 1) << c.why << "\n" << log;
    for (const auto& text : c.logHolds) {
      EXPECT_NE(log.find(text), std::string::npos) << c.why << ": " << text << "\n" << log;
    }
    for (const auto& text : c.logLacks) {
      EXPECT_EQ(log.find(text), std::string::npos) << c.why << ": " << text << "\n" << log;
    }
    for (const auto& secret : secretsOf(env_, agent)) EXPECT_EQ(log.find(secret), std::string::npos) << c.why;
    EXPECT_EQ(log.find("wrong-password"), std::string::npos) << c.why;
  }
}

TEST_F(BrokerAddresses, AnAddressThatCannotBeReachedIsNamedWithTheReason) {
  // One numeric address: the fatal line names it and says why it could not be reached, where it
  // said only "a socket error occurred" (librabbitmq drops the reason the kernel gave it) and
  // "no TLS handshake" for a TCP connection that never stood. 10.255.255.1 has no route in a
  // namespace of loopback only; elsewhere it might have one, so its case and the silent one
  // (a packet filter rule) run only in such a namespace.
  const bool ownNamespace = inOwnNetworkNamespace();
  struct Case {
    const char* why;
    std::string address;
    bool silent;  // drop every packet to it, as to a node that lost its power
    std::string error;
  } cases[] = {
      {"a port nobody listens on", "127.0.1.20", false, "127.0.1.20:5671: a socket error occurred: Connection refused\n"},
      {"an address without a route", "10.255.255.1", false,
       "10.255.255.1:5671: a socket error occurred: Network is unreachable\n"},
      {"an address that never answers", "127.0.1.21", true, "127.0.1.21:5671: no TCP connection within its share of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!ownNamespace && c.address != "127.0.1.20") {
      std::cout << c.why << ": left out, it needs a network namespace of its own\n";
      continue;
    }
    std::optional<SilentAddress> silent;
    if (c.silent) {
      silent.emplace(c.address, env_.brokerPort);
      ASSERT_EQ(silent->error(), "");
    }
    AgentSandbox agent(env_, tag());
    agent.setBrokerSettings(env_.brokerSettings(c.address + ":" + std::to_string(env_.brokerPort)));
    auto process = agent.start();
    auto status = process.waitExit(45s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(process.countLog(" [!] Failed to connect to Quorvel Messaging Network: " + c.error), 1)
        << process.stderrText();
  }
}

}  // namespace
}  // namespace quorvel::test
