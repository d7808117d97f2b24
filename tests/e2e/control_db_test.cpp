// quorvelctl's database answers beside a sandboxed agent, with routes, dial patterns and a trunk
// of its own in the harness's database (so it runs alone): test-route and blocks give the same
// answer through the running agent and, once it is gone, from the tool itself with the password
// of the host settings file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alarms/trunk_blocks.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/e2e/control_support.h"

namespace quorvel::test {
namespace {

using Json = nlohmann::json;

constexpr const char* kBlocks = "/var/lib/quorvel/trunk-blocks.json";

class ControlDbE2e : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    cleanUp();
  }
  void TearDown() override {
    if (env_.mysqlPort != 0) cleanUp();
  }
  void cleanUp() {
    sql("DELETE FROM asterisk.outbound_route_patterns WHERE route_id IN "
        "(SELECT route_id FROM asterisk.outbound_routes WHERE name LIKE 'ctl-e2e-%');"
        "DELETE FROM asterisk.outbound_routes WHERE name LIKE 'ctl-e2e-%';"
        "DELETE FROM asterisk.trunks WHERE channelid = 'ctl-e2e';");
  }
  void sql(const std::string& text) {
    auto out = env_.runMysql(text);
    ASSERT_TRUE(out && out->status == 0) << text << "\n" << (out ? out->err : out.error().text);
  }
  void addRoute(const std::string& name, const std::string& prefix, const std::string& pass) {
    sql("INSERT INTO asterisk.outbound_routes (name) VALUES ('" + name + "');"
        "INSERT INTO asterisk.outbound_route_patterns (route_id, match_pattern_prefix, match_pattern_pass) "
        "SELECT route_id, '" + prefix + "', '" + pass + "' FROM asterisk.outbound_routes WHERE name='" + name + "';");
  }
  // This test's routes among the matches (the database may hold others').
  static Json own(const Json& matches) {
    Json out = Json::array();
    for (const Json& m : matches) {
      if (m.value("route", "").starts_with("ctl-e2e-")) out.push_back(m);
    }
    return out;
  }
  void keep(const CtlOutcome& run) { printed_ += run.out + run.err; }
  std::string printed_;
};

TEST_F(ControlDbE2e, TestRouteAndBlocksFromTheAgentAndWithoutIt) {
  addRoute("ctl-e2e-intl", "5151", "XXX");
  addRoute("ctl-e2e-any", "", "5.");
  addRoute("ctl-e2e-other", "6161", "X.");
  sql("INSERT INTO asterisk.trunks (trunkid, tech, channelid, name) VALUES (9202, 'sip', 'ctl-e2e', 'ctl-carrier');");

  AgentSandbox agent(env_, tag());
  agent.box().install(QUORVEL_CTL_BIN, kCtlPath);
  const std::int64_t due = nowUnix() + 3600;
  agent.box().put(kBlocks, alarms::encodeTrunkBlocks({{"9202", "8", due, "ctl-e2e-intl", due}}), 0600);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));

  const Json wantMatches = Json::parse(
      R"([{"route":"ctl-e2e-intl","prefix":"5151","pass":"XXX","regex":"^5151[0-9][0-9][0-9]$"},)"
      R"({"route":"ctl-e2e-any","prefix":"","pass":"5.","regex":"^5.*$"}])");
  const Json wantBlocks = Json::parse(R"([{"trunk":"9202","trunk_name":"ctl-carrier","route":"ctl-e2e-intl",)"
                                      R"("limit":"8","since":null,"until":)" + std::to_string(due) + "}]");

  // Through the running agent.
  CtlOutcome run = ctlInside(process_->pid(), {"test-route", "5151234", "--json"});
  keep(run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(own(Json::parse(run.out)), wantMatches);
  run = ctlInside(process_->pid(), {"test-route", "5151234"});
  keep(run);
  EXPECT_NE(run.out.find("5151234 matches:\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ctl-e2e-intl  5151|XXX  ^5151[0-9][0-9][0-9]$"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ctl-e2e-other"), std::string::npos) << run.out;
  run = ctlInside(process_->pid(), {"test-route", "51512345", "--json"});
  keep(run);
  EXPECT_EQ(own(Json::parse(run.out)), Json::parse(R"([{"route":"ctl-e2e-any","prefix":"","pass":"5.","regex":"^5.*$"}])"))
      << "one digit too many for 5151XXX";
  run = ctlInside(process_->pid(), {"blocks", "--json"});
  keep(run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), wantBlocks);
  run = ctlInside(process_->pid(), {"blocks"});
  keep(run);
  EXPECT_NE(run.out.find("9202   ctl-carrier  ctl-e2e-intl  8"), std::string::npos) << run.out;

  // Without it: the tool reads the password from /etc/quorvel.conf and asks the database itself.
  process_->kill();
  run = ctlAlone(agent.box(), {"test-route", "5151234", "--json"});
  keep(run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(own(Json::parse(run.out)), wantMatches);
  run = ctlAlone(agent.box(), {"blocks", "--json"});
  keep(run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), wantBlocks);

  // A host settings file that cannot be read: blocks without names, test-route fails; no secret.
  agent.box().put("/etc/quorvel.conf", "mysqlrootpwd=not-the-password\n", 0600);
  run = ctlAlone(agent.box(), {"blocks", "--json"});
  keep(run);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Json::parse(run.out)[0]["trunk_name"].is_null()) << run.out;
  EXPECT_NE(run.err.find("quorvelctl: trunk names: "), std::string::npos) << run.err;
  run = ctlAlone(agent.box(), {"test-route", "5151234"});
  keep(run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("quorvelctl: test-route: the PBX database: ", 0), 0u) << run.err;

  std::vector<std::string> secrets = secretsOf(env_, agent);
  secrets.push_back("not-the-password");
  expectNoSecret(secrets, printed_, "quorvelctl's output");
}

}  // namespace
}  // namespace quorvel::test
