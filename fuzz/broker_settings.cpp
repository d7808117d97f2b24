// The agent's broker settings file and the endpoint taken from it. Properties: no value holds
// a line end, every address-echo entry is non-empty, comma-free and trimmed, writing the
// settings back as "key=value\r\n" lines reads back the same settings, and an endpoint that is
// accepted has a host and a port from 1 to 65535.
#include <string>

#include "agent/core/broker_settings.h"
#include "fuzz/check.h"

namespace {

using quorvel::core::BrokerSettings;

bool same(const BrokerSettings& a, const BrokerSettings& b) {
  return a.rabbit_user == b.rabbit_user && a.rabbit_password == b.rabbit_password &&
         a.rabbit_server == b.rabbit_server && a.ca_certificate == b.ca_certificate &&
         a.client_certificate == b.client_certificate && a.client_key == b.client_key && a.urls == b.urls &&
         a.conf_file == b.conf_file;
}

std::string write(const BrokerSettings& s) {
  std::string urls;
  for (const std::string& url : s.urls) urls += (urls.empty() ? "" : ",") + url;
  return "rabbit_user=" + s.rabbit_user + "\r\nrabbit_password=" + s.rabbit_password + "\r\nrabbit_server=" +
         s.rabbit_server + "\r\nca_certificate=" + s.ca_certificate + "\r\nclient_certificate=" +
         s.client_certificate + "\r\nclient_key=" + s.client_key + "\r\nurls=" + urls + "\r\nconf_file=" +
         s.conf_file + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BrokerSettings settings = quorvel::core::parseBrokerSettings(quorvel::fuzz::asText(data, size));
  for (const std::string* value : {&settings.rabbit_user, &settings.rabbit_password, &settings.rabbit_server,
                                   &settings.ca_certificate, &settings.client_certificate, &settings.client_key,
                                   &settings.conf_file}) {
    FUZZ_CHECK(value->find('\n') == std::string::npos);
  }
  for (const std::string& url : settings.urls) {
    FUZZ_CHECK(!url.empty());
    FUZZ_CHECK(url.find(',') == std::string::npos && url.find('\n') == std::string::npos);
    FUZZ_CHECK(url.front() != ' ' && url.front() != '\t' && url.back() != ' ' && url.back() != '\t');
  }
  FUZZ_CHECK(same(quorvel::core::parseBrokerSettings(write(settings)), settings));

  auto endpoint = quorvel::core::brokerEndpoint(settings);
  if (endpoint) {
    FUZZ_CHECK(!endpoint->host.empty());
    FUZZ_CHECK(endpoint->port >= 1 && endpoint->port <= 65535);
    FUZZ_CHECK(settings.rabbit_server.find(endpoint->host) != std::string::npos);
  }
  return 0;
}
