// The sample broker settings of the README are what an administrator copies first: they must
// parse to what their comments say.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::core
