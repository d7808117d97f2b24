// The agent's broker settings file, "/etc/quorvel/network-agent.conf" (root, 0600):
// key=value lines, each value taken whole to the end of its line, so a password may hold
// any character but a line end. No value of this file is ever logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "amqp/connection.h"
#include "common/result.h"

namespace quorvel::core {

inline constexpr const char* kBrokerSettingsFile = "/etc/quorvel/network-agent.conf";
inline constexpr const char* kDefaultConfFile = "/etc/quorvel_network_agent.json.conf";

// The values of the settings file, each key's last line or its default: the broker account,
// address and TLS files, and the agent's few other settings. brokerEndpoint derives the
// connection endpoint from them.
struct BrokerSettings {
  std::string rabbit_user = "quorvel";
  std::string rabbit_password;
  std::string rabbit_server;       // host name, optionally ":port"
  std::string ca_certificate;      // path of a PEM file
  std::string client_certificate;  // path of a PEM file
  std::string client_key;          // path of a PEM file (RSA key)
  std::vector<std::string> urls;   // address-echo services; empty: the built-in list
  std::string conf_file = kDefaultConfFile;
  // The service's broker account. When set, only requests whose user_id is exactly this name
  // are served, and replies and events carry rabbit_user as their user_id; empty: every
  // request is served and nothing carries a user_id.
  std::string service_user;
};

// Pure: later lines win; lines without "=" and unknown keys are ignored; a "\r" before the
// line end is dropped.
BrokerSettings parseBrokerSettings(std::string_view text);

// Reads and parses the file; the error names the file and why it could not be read.
Result<BrokerSettings> readBrokerSettings(const std::string& path);

// The connection endpoint: host and port from rabbit_server (default port 5671, "[v6]:port"
// accepted), vhost "/", the credentials and the three PEM paths.
Result<amqp::AmqpEndpoint> brokerEndpoint(const BrokerSettings& settings);

}  // namespace quorvel::core
