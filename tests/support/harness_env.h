// What the end-to-end tests know about the running test services (tests/harness/services.sh):
// where the certificates are, how to reach the broker and the database, and small helpers to run
// the harness's own tools. tools/run-tests.sh always starts the services and sets QUORVEL_TEST_ENV;
// a test run without them skips its end-to-end tests:
//
//   auto env = quorvel::test::HarnessEnv::load();
//   if (!env) GTEST_SKIP() << env.error().text;
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::test {

// Output of a finished helper program.
struct CommandOutput {
  int status = -1;  // exit status; 128 + signal number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] a path or a name looked up in PATH) with `input` on its standard input and
// collects its output. No shell is involved. Fails only when the program cannot be started.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv, std::string_view input = {});

// The rows of a table that rabbitmqctl prints (its header line first), each split at tabs.
std::vector<std::vector<std::string>> rabbitmqctlRows(std::string_view table);

struct HarnessEnv {
  std::string state;               // QUORVEL_TEST_STATE: the services' state directory
  std::string services;            // QUORVEL_TEST_SERVICES: path of services.sh
  std::string ca;                  // QUORVEL_TEST_CA: CA of the broker's certificate and ours
  std::string clientCert;          // QUORVEL_TEST_CLIENT_CERT
  std::string clientKey;           // QUORVEL_TEST_CLIENT_KEY ("BEGIN RSA PRIVATE KEY")
  std::string rogueCa;             // QUORVEL_TEST_ROGUE_CA: a CA the broker does not know
  std::string rogueCert;           // QUORVEL_TEST_ROGUE_CERT: client certificate of that CA
  std::string rogueKey;            // QUORVEL_TEST_ROGUE_KEY
  std::string serverCert;          // QUORVEL_TEST_SERVER_CERT: the broker's ("localhost"); optional
  std::string serverKey;           // QUORVEL_TEST_SERVER_KEY
  std::string ipServerCert;        // QUORVEL_TEST_IP_SERVER_CERT: for IP 127.0.1.10 and ::1 only,
                                   // presented by the tests' own listeners; optional
  std::string ipServerKey;         // QUORVEL_TEST_IP_SERVER_KEY
  std::string expiredServerCert;   // QUORVEL_TEST_EXPIRED_SERVER_CERT: for "localhost" and IP
                                   // 127.0.1.12, expired in 2020, for the tests' own listeners; optional
  std::string expiredServerKey;    // QUORVEL_TEST_EXPIRED_SERVER_KEY
  std::string brokerHost;          // QUORVEL_TEST_BROKER_HOST: "localhost" (the certificate's name)
  int brokerPort = 0;              // QUORVEL_TEST_BROKER_PORT: 5671
  std::string brokerUser;          // QUORVEL_TEST_BROKER_USER
  std::string brokerPassword;      // QUORVEL_TEST_BROKER_PASSWORD: holds "@:/#" on purpose
  std::string brokerPasswordFile;  // QUORVEL_TEST_BROKER_PASSWORD_FILE: the same, mode 0600
  std::string brokerNoReplyUser;   // QUORVEL_TEST_BROKER_NOREPLY_USER: same password, may publish
                                   // only to logs_topic (a reply closes its channel); optional
  std::string rabbitmqctl;         // QUORVEL_TEST_RABBITMQCTL: wrapper bound to the test broker
  std::string mysqlHost;           // QUORVEL_TEST_MYSQL_HOST: 127.0.0.1
  int mysqlPort = 0;               // QUORVEL_TEST_MYSQL_PORT: 3306
  std::string mysqlUser;           // QUORVEL_TEST_MYSQL_USER: root
  std::string mysqlPassword;       // QUORVEL_TEST_MYSQL_PASSWORD: of every root account
  std::string mysqlSocket;         // QUORVEL_TEST_MYSQL_SOCKET
  std::string mysqlClientCnf;      // QUORVEL_TEST_MYSQL_CLIENT_CNF: [client] file for `mariadb`
  // Only in the cluster's env file (services.sh cluster-start), where the broker host is the
  // cluster's name:
  std::vector<std::string> clusterAddresses;  // QUORVEL_TEST_CLUSTER_ADDRESSES: node 1, 2, 3
  std::vector<std::string> clusterNodes;      // QUORVEL_TEST_CLUSTER_NODES: their Erlang names
  std::string clusterQueue;                   // QUORVEL_TEST_CLUSTER_QUEUE: the service's quorum
                                              // queue bound to logs_topic/alerts

  // From the file named by QUORVEL_TEST_ENV, or else from the QUORVEL_TEST_* variables of the
  // environment. The error text says why no harness is there (for GTEST_SKIP).
  static Result<HarnessEnv> load();
  // The cluster's, from the file named by QUORVEL_TEST_CLUSTER_ENV; fails (for GTEST_SKIP) when
  // no cluster runs.
  static Result<HarnessEnv> loadCluster();
  // From the KEY=VALUE lines of an env file. A value runs to the end of its line.
  static Result<HarnessEnv> parse(std::string_view text);

  // Lines of /etc/quorvel/network-agent.conf for an agent that talks to the test broker with the
  // test client certificate. `server` replaces "localhost:5671" when not empty.
  std::string brokerSettings(std::string_view server = {}) const;

  // `rabbitmqctl <args>` against the test broker, e.g. {"list_queues", "name", "durable"}.
  Result<CommandOutput> runRabbitmqctl(const std::vector<std::string>& args) const;
  // Runs SQL text through the `mariadb` client as root ("-N -B": tab-separated rows, no header).
  Result<CommandOutput> runMysql(std::string_view sql) const;
  // `services.sh <command> <state>`: "stop-broker", "start-broker", "stop-mysql", "start-mysql".
  Status runServices(std::string_view command) const;
  // `services.sh cluster-node <state> <action> <node>`: "stop", "start", "freeze", "thaw",
  // "silence", "unsilence"; nodes count from 1.
  Status runClusterNode(std::string_view action, int node) const;
};

}  // namespace quorvel::test
