// The sample broker settings of the README and the package's settings template are what an
// administrator copies first: they must parse to what their comments say, and the template
// must offer every key.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "agent/core/broker_settings.h"
#include "tests/support/temp_dir.h"

namespace quorvel::core {
namespace {

// The first fenced block after the sentence that introduces the settings file.
std::string sampleSettings() {
  const std::string readme = test::readFile(QUORVEL_README);
  const std::size_t intro = readme.find("`/etc/quorvel/network-agent.conf` holds");
  if (intro == std::string::npos) return {};
  const std::size_t open = readme.find("```\n", intro);
  if (open == std::string::npos) return {};
  const std::size_t begin = open + 4;
  const std::size_t close = readme.find("```", begin);
  return close == std::string::npos ? std::string() : readme.substr(begin, close - begin);
}

TEST(ReadmeSettingsSample, ParsesToWhatItSays) {
  const std::string sample = sampleSettings();
  ASSERT_NE(sample.find("rabbit_server="), std::string::npos) << "no sample found in the README";
  const BrokerSettings settings = parseBrokerSettings(sample);
  auto endpoint = brokerEndpoint(settings);
  ASSERT_TRUE(endpoint) << endpoint.error().text;
  EXPECT_EQ(endpoint->host, "broker.example.net");
  EXPECT_EQ(endpoint->port, 5671);
  EXPECT_EQ(endpoint->user, "quorvel");
  EXPECT_EQ(endpoint->caFile, "/etc/quorvel/ca.pem");
  EXPECT_EQ(endpoint->certFile, "/etc/quorvel/client.pem");
  EXPECT_EQ(endpoint->keyFile, "/etc/quorvel/client.key");
  EXPECT_TRUE(settings.urls.empty()) << "the commented-out list is not read";
  EXPECT_EQ(settings.conf_file, kDefaultConfFile);
}

// Every key the agent reads is offered in the template, commented out, after a comment line
// (keys of one group share one); with the "#" removed, its values parse as they read.
TEST(SettingsTemplate, OffersEveryKeyCommentedOut) {
  const std::string text = test::readFile(QUORVEL_SETTINGS_TEMPLATE);
  ASSERT_FALSE(text.empty());
  const std::set<std::string> known = {"rabbit_user",        "rabbit_password", "rabbit_server",
                                       "ca_certificate",     "client_certificate", "client_key",
                                       "urls",               "conf_file",       "service_user"};
  std::set<std::string> offered;
  std::string uncommented;
  std::istringstream lines(text);
  bool described = false;  // a comment line, or a key line after one, came just before
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(!line.empty() && line[0] != '#') << "the template sets something: " << line;
    const std::size_t eq = line.find('=');
    if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || eq == std::string::npos) {
      described = line.starts_with("# ");
      continue;
    }
    const std::string key = line.substr(1, eq - 1);
    offered.insert(key);
    EXPECT_TRUE(described) << key << " has no comment line before it";
    uncommented += line.substr(1) + "\n";
  }
  EXPECT_EQ(offered, known);
  const BrokerSettings settings = parseBrokerSettings(uncommented);
  EXPECT_EQ(settings.rabbit_server, "broker.example.net");
  EXPECT_EQ(settings.conf_file, kDefaultConfFile);
  EXPECT_EQ(settings.service_user, "") << "set by the administrator, never by the template";
}

}  // namespace
}  // namespace quorvel::core
