/*
 * Checks the path from the agent's settings file to a broker address. readBrokerSettings loads the
 * text, parseBrokerSettings turns its key=value lines into BrokerSettings, and brokerEndpoint
 * splits the server value into host and port and adds the password. Failures must name their
 * cause, and those of brokerEndpoint must not show the password. The server id cut from the MD5
 * digest of a key is checked at the end.
 */
#include "agent/core/broker_settings.h"

#include <gtest/gtest.h>

#include "agent/core/server_id.h"
#include "tests/support/temp_dir.h"

namespace quorvel::core {
namespace {

TEST(BrokerSettings, ValuesRunToTheLineEnd) {
  // A line is split at its first =, so the later one in the password belongs to the value. In urls
  // the blanks around entries and the empty entry between two commas are dropped, which leaves
  // three.
  BrokerSettings s = parseBrokerSettings(
      "rabbit_password=p@ss:w/o#rd= x \r\n"
      "rabbit_server=broker.example:5673\n"
      "ca_certificate=/etc/quorvel/ca.pem\n"
      "client_certificate=/etc/quorvel/client.pem\n"
      "client_key=/etc/quorvel/client.key\n"
      "no equals sign here\n"
      "unknown=ignored\n"
      "urls=a.example, b.example/plain ,,c.example/myip\n"
      "service_user=service console\n"
      "conf_file=/tmp/alerts.json");
  EXPECT_EQ(s.rabbit_user, "quorvel") << "the default user";
  EXPECT_EQ(s.rabbit_password, "p@ss:w/o#rd= x ") << "whole value: '@ : / # =' and blanks kept, CR dropped";
  EXPECT_EQ(s.rabbit_server, "broker.example:5673");
  EXPECT_EQ(s.client_key, "/etc/quorvel/client.key");
  EXPECT_EQ(s.urls, (std::vector<std::string>{"a.example", "b.example/plain", "c.example/myip"}));
  EXPECT_EQ(s.conf_file, "/tmp/alerts.json") << "last line without line end";
  EXPECT_EQ(s.service_user, "service console") << "whole value, blank kept";

  // This text sets rabbit_user alone, which leaves the other fields at their defaults for the
  // checks below.
  BrokerSettings later = parseBrokerSettings("rabbit_user=a\nrabbit_user=b\n");
  EXPECT_EQ(later.rabbit_user, "b") << "a later line wins";
  EXPECT_EQ(later.conf_file, "/etc/quorvel_network_agent.json.conf") << "the default configuration file";
  EXPECT_TRUE(later.urls.empty()) << "empty means the built-in list";
  EXPECT_EQ(later.service_user, "") << "by default every request is served";
}

TEST(BrokerEndpoint, HostAndPort) {
  struct Case {
    const char* why;
    const char* server;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"host alone takes the TLS port", "localhost", true, "localhost", 5671},
      {"explicit port", "broker.example:5673", true, "broker.example", 5673},
      {"bracketed IPv6 with port", "[::1]:5672", true, "::1", 5672},
      {"bracketed IPv6 alone", "[::1]", true, "::1", 5671},
      {"empty server", "", false, "", 0},
      {"port not a number", "h:abc", false, "", 0},
      {"port out of range", "h:70000", false, "", 0},
      {"empty port", "h:", false, "", 0},
  };
  // Port 70000 is refused because TCP ports end at 65535. The brackets keep the colons of ::1
  // apart from the one before the port.
  for (const auto& c : cases) {
    BrokerSettings s;
    s.rabbit_server = c.server;
    s.rabbit_password = "secret";
    auto endpoint = brokerEndpoint(s);
    // ASSERT, because the lines below read either the value or the error and must know which one
    // is there.
    ASSERT_EQ(endpoint.has_value(), c.ok) << c.why;
    if (!c.ok) {
      EXPECT_EQ(endpoint.error().text.find("secret"), std::string::npos) << "no setting value in errors";
      continue;
    }
    EXPECT_EQ(endpoint->host, c.host) << c.why;
    EXPECT_EQ(endpoint->port, c.port) << c.why;
    EXPECT_EQ(endpoint->vhost, "/") << c.why;
    EXPECT_EQ(endpoint->password, "secret") << c.why;
  }
}

TEST(ReadBrokerSettings, FailureNamesTheFileAndTheCause) {
  test::TempDir dir;
  auto missing = readBrokerSettings(dir.file("network-agent.conf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "cannot read broker settings: open " + dir.file("network-agent.conf") + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails at the first read, so the message
  // names read here and open above.
  auto directory = readBrokerSettings(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "cannot read broker settings: read " + dir.path().string() + ": Is a directory");
  auto read = readBrokerSettings(dir.write("network-agent.conf", "rabbit_server=mq.example\n"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->rabbit_server, "mq.example");
}

TEST(ServerId, TenHexDigitsFromTheKeysDigest) {
  EXPECT_EQ(getMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(getMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Cut from the digest above: 90015 goes, 0983cd24fb stays, and the rest from 0d69 on goes.
  EXPECT_EQ(serverIdFromKey("abc"), "0983cd24fb") << "digits 6 to 15: five dropped before, seventeen after";
  EXPECT_EQ(serverIdFromKey(""), "cd98f00b20") << "the empty key is a key too";
}

}  // namespace
}  // namespace quorvel::core
