// What of the connection can be shown without a broker: how the connect limit is shared among a
// name's addresses, that a numeric host is never looked up, and how an address is shown. The tries themselves run against
// the harness's broker (tests/e2e/broker_addresses_test.cpp).
#include "amqp/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::amqp {
namespace {

using namespace std::chrono_literals;

TEST(AddressShare, SplitsWhatIsLeftAmongTheAddressesLeft) {
  struct Case {
    const char* why;
    std::chrono::milliseconds remaining;
    std::size_t left;
    std::chrono::milliseconds share;
  } cases[] = {
      {"three addresses, the whole limit", 30000ms, 3, 10000ms},
      {"a refused first address used 1 ms: the rest passes on", 29999ms, 2, 14999ms},
      {"a silent first address used its share", 20000ms, 2, 10000ms},
      {"the last address gets everything left", 10000ms, 1, 10000ms},
      {"a single address gets the whole limit", 30000ms, 1, 30000ms},
      {"nothing left", 0ms, 2, 0ms},
      {"past the deadline", -5ms, 2, 0ms},
      {"no address left", 30000ms, 0, 0ms},
  };
  for (const auto& c : cases) EXPECT_EQ(addressShare(c.remaining, c.left), c.share) << c.why;
}

TEST(ResolveBrokerHost, ANumericHostIsItsOwnOnlyAddress) {
  for (const std::string host : {"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}) {
    auto addresses = resolveBrokerHost(host);
    ASSERT_TRUE(addresses) << host << ": " << addresses.error().text;
    EXPECT_EQ(*addresses, std::vector<std::string>{host});
  }
}

TEST(HostAndPort, BracketsAnIpv6AddressOnly) {
  EXPECT_EQ(hostAndPort("localhost", 5671), "localhost:5671");
  EXPECT_EQ(hostAndPort("127.0.1.2", 5671), "127.0.1.2:5671");
  EXPECT_EQ(hostAndPort("::1", 5671), "[::1]:5671");
  EXPECT_EQ(hostAndPort("fe80::1%lo", 1), "[fe80::1%lo]:1");
}

}  // namespace
}  // namespace quorvel::amqp
