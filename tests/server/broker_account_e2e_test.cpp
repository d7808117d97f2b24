// quorvel-broker-account against the test broker, driving it through the harness's rabbitmqctl
// wrapper: what the account it makes may do and what the broker refuses it, rotation and
// revocation, and the accounts it leaves alone. Every account a test makes is deleted when the
// test ends.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/server_id.h"
#include "amqp/connection.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/harness_env.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Deletes the account when the test ends, whatever happened to it.
struct AccountCleanup {
  const HarnessEnv& env;
  std::string user;
  ~AccountCleanup() { (void)env.runRabbitmqctl({"delete_user", user}); }
};

// What AmqpConnection does not offer: deleting an exchange and publishing with a user_id. Each
// call answers with the broker's reason when it closes the channel. The refusal of a publication
// comes later than the publication, so a basic.qos round trip after it collects the answer.
class RawChannel {
 public:
  static Result<std::unique_ptr<RawChannel>> open(const amqp::AmqpEndpoint& e) {
    auto raw = std::unique_ptr<RawChannel>(new RawChannel());
    amqp_socket_t* socket = amqp_ssl_socket_new(raw->conn_);
    if (socket == nullptr) return fail("no TLS socket");
    if (amqp_ssl_socket_set_cacert(socket, e.caFile.c_str()) != AMQP_STATUS_OK) return fail("CA");
    if (amqp_ssl_socket_set_key(socket, e.certFile.c_str(), e.keyFile.c_str()) != AMQP_STATUS_OK) return fail("key");
    timeval timeout{30, 0};
    if (amqp_socket_open_noblock(socket, e.host.c_str(), e.port, &timeout) != AMQP_STATUS_OK) return fail("connect");
    amqp_set_rpc_timeout(raw->conn_, &timeout);
    amqp_rpc_reply_t login = amqp_login(raw->conn_, e.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                        e.user.c_str(), e.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail("login refused");
    return raw;
  }
  ~RawChannel() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  Status deleteExchange(uint16_t channel, const std::string& name) {
    if (auto st = openChannel(channel); !st) return st;
    amqp_exchange_delete(conn_, channel, amqp_cstring_bytes(name.c_str()), 0);
    return answer(channel);
  }

  // exchange.declare, passive or not.
  Status declareExchange(uint16_t channel, const std::string& name, bool passive) {
    if (auto st = openChannel(channel); !st) return st;
    amqp_exchange_declare(conn_, channel, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"), passive,
                          /*durable=*/1, 0, 0, amqp_empty_table);
    return answer(channel);
  }

  // Publications carry the test host's server id, so suites that read events skip them.
  void setBody(std::string body) { body_ = std::move(body); }

  Status publishAs(uint16_t channel, const std::string& exchange, const std::string& key, const std::string& userId) {
    if (auto st = openChannel(channel); !st) return st;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_USER_ID_FLAG;
    props.user_id = amqp_cstring_bytes(userId.c_str());
    if (amqp_basic_publish(conn_, channel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0,
                           0, &props, amqp_cstring_bytes(body_.c_str())) != AMQP_STATUS_OK) {
      return fail("publish not sent");
    }
    amqp_basic_qos(conn_, channel, 0, 1, 0);
    return answer(channel);
  }

 private:
  RawChannel() : conn_(amqp_new_connection()) {}

  Status openChannel(uint16_t channel) {
    amqp_channel_open(conn_, channel);
    return answer(channel);
  }

  Status answer(uint16_t channel) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return fail("Exception (" + std::to_string(m->reply_code) + ") " +
                  std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len));
    }
    return fail("connection-level failure");
  }

  amqp_connection_state_t conn_;
  std::string body_ = "{}";
};

class BrokerAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = HarnessEnv::load();
    if (!env) GTEST_SKIP() << env.error().text;
    env_ = *env;
    // Records the arguments of every rabbitmqctl run, then runs the harness's wrapper.
    log_ = dir_.file("rabbitmqctl.argv");
    ctl_ = dir_.write("rabbitmqctl", "#!/bin/bash\nprintf '%s\\n' \"$@\" >>'" + log_ + "'\nexec '" + env_.rabbitmqctl +
                                         "' \"$@\"\n",
                      0700);
  }

  // A server key of this test alone, written as the agent finds its key file.
  std::string keyFile(const std::string& key) { return dir_.write("quorvel.key-" + key, " " + key + "\r\n", 0600); }

  CommandOutput runTool(std::vector<std::string> args, std::string_view input = {}) {
    std::vector<std::string> argv{QUORVEL_BROKER_ACCOUNT_BIN, "-rabbitmqctl", ctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = runCommand(argv, input);
    EXPECT_TRUE(out) << out.error().text;
    return out ? *out : CommandOutput{};
  }

  amqp::AmqpEndpoint endpointFor(const std::string& user, const std::string& password) const {
    amqp::AmqpEndpoint e = endpointOf(env_);
    e.user = user;
    e.password = password;
    return e;
  }

  HarnessEnv env_;
  TempDir dir_;
  std::string log_;
  std::string ctl_;
};

std::string uniqueKey(const std::string& tag) { return "broker-account-" + tag + "-" + std::to_string(::getpid()); }

// The two settings lines the tool prints; the password, or empty when the output is not exactly those.
std::string passwordOf(const std::string& out, const std::string& user) {
  const std::string head = "rabbit_user=" + user + "\nrabbit_password=";
  if (!out.starts_with(head) || !out.ends_with("\n")) return {};
  std::string password = out.substr(head.size(), out.size() - head.size() - 1);
  return password.find('\n') == std::string::npos ? password : std::string();
}

TEST_F(BrokerAccount, ReachesOnlyItsOwnQueueAndItsEvents) {
  const std::string key = uniqueKey("reach");
  const std::string id = core::serverIdFromKey(key);
  const std::string other = "rpc_" + core::serverIdFromKey(key + "-other");
  const std::string user = "host-" + id;
  AccountCleanup cleanup{env_, user};

  // Another host's queue and the event exchange, as the admin account declares them.
  auto admin = amqp::AmqpConnection::connect(endpointFor(env_.brokerUser, env_.brokerPassword));
  ASSERT_TRUE(admin) << admin.error().text;
  ASSERT_TRUE(admin->openChannel(1));
  ASSERT_TRUE(admin->declareExchange(1, "logs_topic", "topic", true, false));
  ASSERT_TRUE(admin->declareQueue(1, other, false, true, false));

  auto made = runTool({"-key-file", keyFile(key)});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string password = passwordOf(made.out, user);
  ASSERT_EQ(password.size(), 32u) << "the output is the two settings lines: " << made.out;

  auto host = amqp::AmqpConnection::connect(endpointFor(user, password));
  ASSERT_TRUE(host) << host.error().text;
  auto raw = RawChannel::open(endpointFor(user, password));
  ASSERT_TRUE(raw) << raw.error().text;
  (*raw)->setBody(R"({"serverid":")" + id + R"("})");
  const std::string own = "rpc_" + id;

  // Each case on a channel of its own, since a refusal closes the channel.
  using Step = std::function<Status(uint16_t)>;
  auto onHost = [&](std::function<Status(uint16_t)> step) -> Step {
    return [&host, step](uint16_t ch) -> Status {
      if (auto st = host->openChannel(ch); !st) return st;
      return step(ch);
    };
  };
  auto dropValue = [](const Result<std::string>& r) -> Status {
    if (!r) return tl::unexpected(r.error());
    return {};
  };
  struct Case {
    const char* what;
    Step run;
    const char* refusal;  // in the broker's reason; nullptr: allowed
  };
  const std::vector<Case> cases = {
      {"declare its own queue as the agent does",
       onHost([&](uint16_t ch) { return dropValue(host->declareQueue(ch, own, false, true, false)); }), nullptr},
      {"consume its own queue", onHost([&](uint16_t ch) { return dropValue(host->consume(ch, own, false)); }), nullptr},
      {"reply through the default exchange", [&](uint16_t ch) { return (*raw)->publishAs(ch, "", own, user); }, nullptr},
      // Through the default exchange a request reaches any queue by name: the agent's service_user=
      // setting is what refuses it.
      {"publish to another host's queue", [&](uint16_t ch) { return (*raw)->publishAs(ch, "", other, user); },
       nullptr},
      {"publish an alert", [&](uint16_t ch) { return (*raw)->publishAs(ch, "logs_topic", "alerts", user); }, nullptr},
      {"declare another host's queue",
       onHost([&](uint16_t ch) { return dropValue(host->declareQueue(ch, other, false, true, false)); }), "(403)"},
      {"consume another host's queue", onHost([&](uint16_t ch) { return dropValue(host->consume(ch, other, false)); }),
       "(403)"},
      {"delete another host's queue", onHost([&](uint16_t ch) { return host->deleteQueue(ch, other); }), "(403)"},
      {"check that logs_topic exists", [&](uint16_t ch) { return (*raw)->declareExchange(ch, "logs_topic", true); },
       nullptr},
      {"delete logs_topic", [&](uint16_t ch) { return (*raw)->deleteExchange(ch, "logs_topic"); }, "(403)"},
      // Declaring needs the right to configure the exchange, which is also the right to delete it.
      {"declare logs_topic", [&](uint16_t ch) { return (*raw)->declareExchange(ch, "logs_topic", false); }, "(403)"},
      {"publish on logs_topic under another routing key",
       [&](uint16_t ch) { return (*raw)->publishAs(ch, "logs_topic", "fake", user); }, "(403)"},
      {"publish on another exchange", [&](uint16_t ch) { return (*raw)->publishAs(ch, "amq.topic", "alerts", user); },
       "(403)"},
      {"publish with another account's user_id",
       [&](uint16_t ch) { return (*raw)->publishAs(ch, "", own, env_.brokerUser); }, "(406)"},
  };
  uint16_t channel = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.run(++channel);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st) << "allowed";
      EXPECT_NE(st.error().text.find(c.refusal), std::string::npos) << st.error().text;
    }
  }
  EXPECT_TRUE(admin->deleteQueue(1, other));
}

TEST_F(BrokerAccount, RotationReplacesThePasswordAndRevocationRemovesTheAccount) {
  const std::string key = uniqueKey("rotate");
  const std::string id = core::serverIdFromKey(key);
  const std::string user = "rotated-" + id;
  AccountCleanup cleanup{env_, user};

  // The service's account named beside it changes nothing for a host's account.
  auto made = runTool({"-server-id", id, "-user", user, "-service-user", env_.brokerUser});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string first = passwordOf(made.out, user);
  ASSERT_FALSE(first.empty()) << made.out;

  auto before = amqp::AmqpConnection::connect(endpointFor(user, first));
  ASSERT_TRUE(before) << before.error().text;

  // A password of the administrator's own, with what a URL or a shell would mangle.
  const std::string second = "chosen @:/#'\"$(x) pass";
  auto rotated =
      runTool({"-server-id", id, "-user", user, "-service-user", env_.brokerUser, "-password-stdin"}, second + "\n");
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(passwordOf(rotated.out, user), second);
  EXPECT_NE(rotated.err.find("Changed the password"), std::string::npos) << rotated.err;

  EXPECT_FALSE(amqp::AmqpConnection::connect(endpointFor(user, first))) << "the old password still logs in";
  // As the manual page says: a rotation leaves open what the old password opened; a revocation does not.
  EXPECT_TRUE(before->openChannel(1)) << "the connection made with the old password was closed";
  auto held = amqp::AmqpConnection::connect(endpointFor(user, second));
  ASSERT_TRUE(held) << held.error().text;
  auto perms = env_.runRabbitmqctl({"list_user_permissions", user});
  ASSERT_TRUE(perms);
  EXPECT_NE(perms->out.find("^rpc_" + id + "$"), std::string::npos) << "permissions set again: " << perms->out;

  auto revoked = runTool({"-server-id", id, "-user", user, "-service-user", env_.brokerUser, "-revoke"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Deleted account " + user + "\n");
  EXPECT_FALSE(amqp::AmqpConnection::connect(endpointFor(user, second))) << "a revoked account logs in";
  // The connection made before the revocation is closed by the broker.
  for (auto* connection : {&*held, &*before}) {
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) closed = !connection->wait(200ms);
    EXPECT_TRUE(closed) << "a connection of the revoked account stays open";
  }

  auto again = runTool({"-server-id", id, "-user", user, "-revoke"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("No broker account " + user), std::string::npos) << again.err;

  // Neither password ever went into an argument vector or onto standard error.
  std::string argv = readFile(log_);
  EXPECT_NE(argv.find("change_password\n" + user + "\n"), std::string::npos) << argv;
  for (const std::string& secret : {first, second}) {
    EXPECT_EQ(argv.find(secret), std::string::npos) << "in rabbitmqctl's arguments: " << argv;
    for (const auto* out : {&made, &rotated, &revoked, &again}) {
      EXPECT_EQ(out->err.find(secret), std::string::npos) << out->err;
    }
  }
}

// The service's own account and a tagged one, as an administrator who mistypes -user would name
// them: each request is refused with status 1 and leaves the account as it was, password, tags
// and permissions; a host account asked for beside them is still made.
TEST_F(BrokerAccount, LeavesTheServiceAccountAndTaggedAccountsAlone) {
  const std::string id = core::serverIdFromKey(uniqueKey("refuse"));
  const std::string service = "service-" + id;
  const std::string admin = "admin-" + id;
  const std::string host = "host-" + id;
  const std::string password = "test @:/# pass";
  AccountCleanup cleanups[] = {{env_, service}, {env_, admin}, {env_, host}};

  // The service's account untagged, so only -service-user protects it; the other one tagged as
  // people's accounts are.
  auto ctl = [&](std::vector<std::string> args) {
    auto run = env_.runRabbitmqctl(args);
    ASSERT_TRUE(run && run->status == 0) << args.front() << ": " << (run ? run->err : run.error().text);
  };
  for (const std::string& user : {service, admin}) {
    ctl({"add_user", user, password});
    ctl({"set_permissions", "-p", "/", user, "^" + user + "-q$", "^(amq\\.default|logs_topic)$", "^" + user + "-q$"});
    ctl({"set_topic_permissions", "-p", "/", user, "logs_topic", "^alerts$", ".*"});
  }
  ctl({"set_user_tags", admin, "administrator", "monitoring"});

  // What the broker holds of the two accounts.
  auto state = [&] {
    std::string text;
    for (const std::string& user : {service, admin}) {
      for (auto args : std::vector<std::vector<std::string>>{
               {"list_users"}, {"list_user_permissions", user}, {"list_user_topic_permissions", user}}) {
        auto run = env_.runRabbitmqctl(args);
        EXPECT_TRUE(run && run->status == 0) << args.front();
        if (!run) continue;
        for (const auto& row : rabbitmqctlRows(run->out)) {
          if (args.size() > 1 || (!row.empty() && row[0] == user)) {
            for (const auto& field : row) text += field + "\t";
            text += "\n";
          }
        }
      }
    }
    return text;
  };
  const std::string before = state();
  ASSERT_NE(before.find(admin + "\t[administrator, monitoring]"), std::string::npos) << before;
  ASSERT_NE(before.find("^" + service + "-q$"), std::string::npos) << before;

  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the service's account", {"-server-id", id, "-user", service, "-service-user", service},
       "Refusing to make or change account " + service + ": it is the service's own account"},
      {"with a password of the administrator's",
       {"-server-id", id, "-user", service, "-service-user", service, "-password-stdin"},
       "Refusing to make or change account " + service},
      {"its revocation", {"-server-id", id, "-user", service, "-service-user", service, "-revoke"},
       "Refusing to revoke account " + service + ": it is the service's own account"},
      {"a tagged account", {"-server-id", id, "-user", admin},
       "Refusing to make or change account " + admin + ": it has the tags administrator, monitoring"},
      {"with a password of the administrator's", {"-server-id", id, "-user", admin, "-password-stdin"},
       "it has the tags administrator, monitoring"},
      {"beside the service's name", {"-server-id", id, "-user", admin, "-service-user", service},
       "it has the tags administrator"},
      {"its revocation", {"-server-id", id, "-user", admin, "-revoke"},
       "Refusing to revoke account " + admin + ": it has the tags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto run = runTool(c.args, "another pass\n");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "") << "settings lines printed";
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
  }
  EXPECT_EQ(state(), before) << "tags or permissions changed";
  for (const std::string& user : {service, admin}) {
    EXPECT_TRUE(amqp::AmqpConnection::connect(endpointFor(user, password))) << "the password of " << user << " changed";
  }
  // Nothing but the list of accounts was asked of rabbitmqctl, once per tagged-account case: the
  // service's account is refused by its name alone.
  const std::string argv = readFile(log_);
  for (const char* command : {"change_password", "add_user", "set_user_tags", "set_permissions", "delete_user"}) {
    EXPECT_EQ(argv.find(command), std::string::npos) << command << " ran: " << argv;
  }
  std::size_t lists = 0;
  for (std::size_t at = argv.find("list_users\n"); at != std::string::npos; at = argv.find("list_users\n", at + 1)) {
    ++lists;
  }
  EXPECT_EQ(lists, 4u) << argv;

  // An ordinary host account beside them is made as ever.
  auto made = runTool({"-server-id", id, "-service-user", service});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string hostPassword = passwordOf(made.out, host);
  ASSERT_EQ(hostPassword.size(), 32u) << made.out;
  EXPECT_TRUE(amqp::AmqpConnection::connect(endpointFor(host, hostPassword)));
}

}  // namespace
}  // namespace quorvel::test
