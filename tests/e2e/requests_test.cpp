// Requests through the real broker to a sandboxed agent: host facts, scripts, process state,
// and the request loop's guarantees (one reply per request, in order, with its own
// correlation id; every request acknowledged, also one without a reply-to).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/agent_sandbox.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;


class Requests : public AgentTest {};

TEST_F(Requests, TimeZoneOffsets) {
  struct Case {
    const char* why;
    const char* tz;         // TZ of the agent; empty: /etc/localtime of the sandbox
    const char* localtime;  // zone file linked as /etc/localtime
    const char* want;
  } cases[] = {
      {"east of UTC by a fractional hour, from /etc/localtime", "", "Asia/Kolkata", "19800"},
      {"west of UTC by a fractional hour", "<-0330>3:30", "", "-12600"},
      {"UTC", "UTC0", "", "0"},
  };
  for (const auto& c : cases) {
    AgentSandbox agent(env_, tag());
    std::map<std::string, std::string> env;
    if (*c.tz) env["TZ"] = c.tz;
    if (*c.localtime) {
      // A copy of the zone file replaces the machine's /etc/localtime link; TZ stays unset.
      agent.box().put("/etc/localtime", readFile(std::string("/usr/share/zoneinfo/") + c.localtime));
    }
    ASSERT_NO_FATAL_FAILURE(startAgent(agent, {}, env));
    EXPECT_EQ(ask("gettz"), c.want) << c.why;
  }
}

TEST_F(Requests, ExternalAddressFromEchoServices) {
  LocalHttpServer noAddress([](const auto&) { return LocalHttpServer::ok("<html>no address here</html>"); });
  LocalHttpServer padded([](const auto&) { return LocalHttpServer::ok("you are 010.001.002.003\n"); });
  RefusingPort refusing;

  AgentSandbox agent(env_, tag());
  agent.setBrokerSettings(env_.brokerSettings() + "urls=" + refusing.hostPort() + "," + noAddress.hostPort() +
                          "/plain," + padded.hostPort() + "/myip\n");
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  std::string reply = ask("getip");
  EXPECT_EQ(reply.substr(0, reply.find(',') + 1), "10.1.2.3,") << reply;
  EXPECT_FALSE(reply.substr(reply.find(',') + 1).empty()) << "the host name follows the comma: " << reply;
  EXPECT_TRUE(process_->running()) << "an unreachable service must not end the agent";

  AgentSandbox none(env_, tag() + "-none");
  none.setBrokerSettings(env_.brokerSettings() + "urls=" + refusing.hostPort() + "," + noAddress.hostPort() + "\n");
  ASSERT_NO_FATAL_FAILURE(startAgent(none));
  std::string nothing = ask("getip");
  EXPECT_EQ(nothing.substr(0, 8), "0.0.0.0,") << nothing;
  EXPECT_GE(process_->countLog("http://" + refusing.hostPort() + " - "), 1)
      << "the unreachable service is logged\n" << process_->stderrText();
  EXPECT_TRUE(process_->running());
}

TEST_F(Requests, ScriptsRunFromTheirDirectoryOnly) {
  AgentSandbox agent(env_, tag());
  agent.box().put("/usr/libexec/quorvel/args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n", 0755);
  agent.box().put("/usr/libexec/quorvel/fail3", "#!/bin/sh\necho partial output\nexit 3\n", 0755);
  agent.box().put("/usr/libexec/quorvel/whoami", "#!/bin/sh\ntr '\\0' ' ' </proc/$$/cmdline; env\n", 0755);
  agent.box().put("/usr/libexec/quorvel/sub/dir", "#!/bin/sh\necho should not run\n", 0755);
  agent.box().put("/usr/libexec/quorvel/detach", "#!/bin/sh\nsleep 600 &\necho $!\n", 0755);
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));

  // A background process that keeps the output pipe open does not hold the reply.
  const std::string lingering = ask("cmd detach");
  const pid_t background = std::atoi(lingering.c_str());
  if (background > 0) ::kill(background, SIGKILL);
  EXPECT_GT(background, 0) << "the reply came when the script ended: " << lingering;

  EXPECT_EQ(ask("cmd args one 'two three' $HOME;x"), "[one]\n['two]\n[three']\n[$HOME;x]\n")
      << "fields passed one by one, nothing interpreted";
  EXPECT_EQ(ask("cmdlist args x"), "[x]\n") << "cmdlist is row 1 too: field 2 names the script";
  EXPECT_EQ(ask("cmd fail3"), "partial output\n") << "output of a failing script is still the reply";
  EXPECT_GE(process_->countLog("[!] : exit status 3"), 1) << process_->stderrText();
  EXPECT_EQ(ask("cmd ../../bin/sh -c id"), "");
  EXPECT_EQ(ask("cmd sub/dir"), "");
  EXPECT_EQ(ask("cmd"), "") << "no script name";
  EXPECT_EQ(ask("cmd missing-script"), "");

  // What a started program sees of the agent: its argument vector and environment.
  std::string seen = ask("cmd whoami");
  EXPECT_NE(seen.find("/usr/libexec/quorvel/whoami"), std::string::npos) << seen;
  for (const auto& secret : secretsOf(env_, agent)) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret reached a started program";
    EXPECT_EQ(process_->stderrText().find(secret), std::string::npos) << "a secret reached the log";
  }
}

TEST_F(Requests, ProcessStateRows) {
  AgentSandbox agent(env_, tag());
  ASSERT_NO_FATAL_FAILURE(startAgent(agent));
  struct Case {
    const char* why;
    std::string body;
    const char* want;
  } cases[] = {
      {"the agent itself runs", "quorvel-network-agent", "UP"},
      {"an unknown name", "no-such-process-xyz", "DOWN"},
      {"the empty body", "", "DOWN"},
      {"an option is never handed to the lookup", "-x", "DOWN"},
      {"gettz with a trailing blank is a process name", "gettz ", "DOWN"},
      {"one letter more than getbackupconfig", "getbackupconfigs", "DOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.body), c.want) << c.why;
}

TEST_F(Requests, RepliesInOrderWithTheirOwnCorrelationIds) {
  AgentSandbox agent(env_, tag());
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {"-debug"}));

  ASSERT_TRUE(client_->post(serverId_, "gettz", "first-id"));
  ASSERT_TRUE(client_->post(serverId_, "no-such-process-xyz", ""));
  ASSERT_TRUE(client_->post(serverId_, "cmd", "third \x01 id"));
  std::vector<rpc::Reply> replies;
  for (int i = 0; i < 3; ++i) {
    auto reply = client_->nextReply(30s);
    ASSERT_TRUE(reply && reply->has_value()) << "reply " << i;
    replies.push_back(**reply);
  }
  EXPECT_EQ(replies[0].correlationId, "first-id");
  EXPECT_EQ(replies[1].correlationId, "") << "an empty correlation id comes back empty";
  EXPECT_EQ(replies[1].body, "DOWN");
  EXPECT_EQ(replies[2].correlationId, "third \x01 id");
  EXPECT_EQ(replies[2].body, "");

  // A body with line breaks is traced as one line: it cannot forge a line of the agent's own.
  ASSERT_TRUE(client_->post(serverId_, "no-such\n [*] Awaiting requests", "forged"));
  auto forged = client_->nextReply(30s);
  ASSERT_TRUE(forged && forged->has_value());
  EXPECT_EQ((*forged)->body, "DOWN");
  EXPECT_EQ(process_->countLog(" [.] no-such\\n [*] Awaiting requests\n"), 1) << process_->stderrText();
  EXPECT_EQ(process_->countLog("\n [*] Awaiting requests"), 0) << "no line begins with the body's second line";

  // Without a reply-to the request is handled and acknowledged all the same.
  ASSERT_TRUE(client_->send(serverId_, "no-reply-to-please"));
  EXPECT_EQ(ask("gettz").empty(), false);
  EXPECT_EQ(process_->countLog(" [.] no-reply-to-please\n"), 1) << "-debug traces each body once";
  auto queues = env_.runRabbitmqctl({"list_queues", "name", "messages_unacknowledged", "messages_ready"});
  ASSERT_TRUE(queues);
  EXPECT_NE(queues->out.find(agent.queue() + "\t0\t0\n"), std::string::npos) << queues->out;
}

}  // namespace
}  // namespace quorvel::test
