#include "agent/core/broker_settings.h"

#include <charconv>

#include "common/files.h"

namespace quorvel::core {
namespace {

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound includes the end of the text, where the last pass finds no comma and moves start
  // past it. Blank items are dropped: "a, ,b" gives "a" and "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

}  // namespace

BrokerSettings parseBrokerSettings(std::string_view text) {
  BrokerSettings settings;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "rabbit_user") settings.rabbit_user = value;
    else if (key == "rabbit_password") settings.rabbit_password = value;
    else if (key == "rabbit_server") settings.rabbit_server = value;
    else if (key == "ca_certificate") settings.ca_certificate = value;
    else if (key == "client_certificate") settings.client_certificate = value;
    else if (key == "client_key") settings.client_key = value;
    else if (key == "urls") settings.urls = splitList(value);
    else if (key == "conf_file") settings.conf_file = value;
    else if (key == "service_user") settings.service_user = value;
  }
  return settings;
}

Result<BrokerSettings> readBrokerSettings(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return fail("cannot read broker settings: " + text.error().text);
  return parseBrokerSettings(*text);
}

Result<amqp::AmqpEndpoint> brokerEndpoint(const BrokerSettings& settings) {
  amqp::AmqpEndpoint endpoint;
  std::string_view server = settings.rabbit_server;
  std::string_view port;
  bool hasPort = false;
  if (!server.empty() && server.front() == '[') {  // [IPv6]:port
    size_t close = server.find(']');
    if (close == std::string_view::npos) return fail("rabbit_server is malformed");
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("rabbit_server is malformed");
      port = rest.substr(1);
      hasPort = true;
    }
    server = server.substr(1, close - 1);
  } else if (size_t colon = server.rfind(':'); colon != std::string_view::npos) {
    port = server.substr(colon + 1);
    server = server.substr(0, colon);
    hasPort = true;
  }
  if (server.empty()) return fail("rabbit_server is not set");
  if (hasPort) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value <= 0 || value > 65535) {
      return fail("rabbit_server has a bad port");
    }
    endpoint.port = value;
  }
  endpoint.host = std::string(server);
  endpoint.user = settings.rabbit_user;
  endpoint.password = settings.rabbit_password;
  endpoint.caFile = settings.ca_certificate;
  endpoint.certFile = settings.client_certificate;
  endpoint.keyFile = settings.client_key;
  return endpoint;
}

}  // namespace quorvel::core
