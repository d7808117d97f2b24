// A MariaDB that stops answering after a good connection (frozen with SIGSTOP: the kernel still
// accepts connections and buffers what is sent, nothing ever comes back) must turn every call into
// an error at the connection's limits instead of blocking its caller for ever.
//
// It freezes the harness's server, so its label keeps it from running beside other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/mysql.h"
#include "tests/support/harness_env.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Freezes the harness's MariaDB for its lifetime.
class FrozenDatabase {
 public:
  explicit FrozenDatabase(const test::HarnessEnv& env) : env_(env) {
    frozen_ = env_.runServices("freeze-mysql").has_value();
  }
  ~FrozenDatabase() { thaw(); }
  FrozenDatabase(const FrozenDatabase&) = delete;
  FrozenDatabase& operator=(const FrozenDatabase&) = delete;

  bool frozen() const { return frozen_; }
  void thaw() {
    if (frozen_) {
      EXPECT_TRUE(env_.runServices("thaw-mysql"));
    }
    frozen_ = false;
  }

 private:
  const test::HarnessEnv& env_;
  bool frozen_ = false;
};

TEST(MysqlFrozenServer, EveryCallFailsAtItsLimit) {
  auto env = test::HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  MysqlConfig config;
  config.host = env->mysqlHost;
  config.port = static_cast<unsigned>(env->mysqlPort);
  config.user = env->mysqlUser;
  config.password = env->mysqlPassword;
  config.database = "asterisk";
  config.connectTimeout = config.readTimeout = config.writeTimeout = 1s;

  // Opened while the server answers: one connection per case, and one idle in a pool.
  auto forQuery = MysqlConnection::connect(config);
  auto forPing = MysqlConnection::connect(config);
  auto forLongStatement = MysqlConnection::connect(config);
  ASSERT_TRUE(forQuery && forPing && forLongStatement);
  DbPool pool(config);
  ASSERT_TRUE(pool.ping());
  ASSERT_EQ(pool.idleCount(), 1u);

  // More than the socket buffers on both sides hold: sending it waits on a server that reads
  // nothing, which only the write limit ends.
  const std::string longValue(24 << 20, 'x');

  struct Case {
    const char* what;
    std::function<bool()> succeeded;
  } cases[] = {
      {"a query on an open connection", [&] { return forQuery->query("SELECT 1").has_value(); }},
      {"a ping on an open connection", [&] { return forPing->ping().has_value(); }},
      {"a long statement", [&] { return forLongStatement->query("SELECT LENGTH(?)", {longValue}).has_value(); }},
      {"a query on a pooled connection", [&] { return pool.query("SELECT 1").has_value(); }},
      {"a new connection", [&] { return MysqlConnection::connect(config).has_value(); }},
  };

  FrozenDatabase frozen(*env);
  ASSERT_TRUE(frozen.frozen());
  for (const auto& c : cases) {
    // Each limit is 1 s; a call still blocked long after has none.
    auto call = std::async(std::launch::async, c.succeeded);
    if (call.wait_for(10s) != std::future_status::ready) {
      frozen.thaw();  // lets the blocked call return, so that the test can end
      call.wait();
      FAIL() << c.what << " was still blocked 10 s after the server froze";
    }
    EXPECT_FALSE(call.get()) << c.what;
  }
  EXPECT_EQ(pool.idleCount(), 0u) << "the pool drops the connection that failed";

  frozen.thaw();
  auto again = pool.query("SELECT name FROM outbound_routes WHERE route_id=?", {std::int64_t{1}});
  ASSERT_TRUE(again) << "the pool opens a fresh connection once the server answers: " << again.error().text;
  EXPECT_EQ(again->at(0).at(0), "national");
}

}  // namespace
}  // namespace quorvel
