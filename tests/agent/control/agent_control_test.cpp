// The agent's side: what its status says as start-up and the alarm cycles go on, and the ledger
// read as it lies, which no look may change.
#include "agent/control/agent_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/control/control_client.h"
#include "agent/control/queries.h"
#include "common/version.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::control {
namespace {

class Recording final : public core::EventPublisher {
 public:
  void publishEvent(std::string body) override { bodies.push_back(std::move(body)); }
  std::vector<std::string> bodies;
};

class AgentControlTest : public ::testing::Test {
 protected:
  AgentControlDeps deps() { return AgentControlDeps{clock_, db_, tmp_.file("trunk-blocks.json"), tmp_.file("run"), {}}; }

  test::TempDir tmp_;
  test::FakeClock clock_;
  DbPool db_{MysqlConfig{}};  // never reached by status
};

TEST_F(AgentControlTest, StatusFollowsStartUpAndTheCycles) {
  AgentControl control(deps());
  Json s = *control.status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["pid"], ::getpid());
  EXPECT_EQ(s["since"], test::FakeClock::kStartUnixSeconds.count());
  EXPECT_EQ(s["connected"], false);
  EXPECT_TRUE(s["broker"].is_null()) << "still connecting";
  EXPECT_TRUE(s["server_id"].is_null());
  EXPECT_EQ(s["version"], kVersion);
  EXPECT_TRUE(s["last_cycle"].is_null());
  EXPECT_EQ(s["blocks"], 0) << "no ledger: no blocks";

  control.setBroker(brokerAddress("broker.example.net", 5671));
  control.setServerId("0b3033881f");
  control.setConnected(true);
  EXPECT_EQ(brokerAddress("::1", 5671), "[::1]:5671");

  Recording broker;
  core::EventPublisher& publisher = control.recordCycles(broker);
  publisher.publishEvent(R"({"serverid":"x","type":"backup","item":"a","value":"b","email":""})");  // no cycle runs
  clock_.advance(std::chrono::seconds(30));
  {
    auto cycle = control.cycle();
    publisher.publishEvent(R"({"serverid":"x","type":"traffic","item":"Intl","value":"25,60,open","email":"o@x"})");
    publisher.publishEvent("not JSON");  // forwarded, counted as nothing it can show
    clock_.advance(std::chrono::milliseconds(1250));
    EXPECT_TRUE((*control.status())["last_cycle"].is_null()) << "a cycle that runs is not the last one yet";
  }
  EXPECT_EQ(broker.bodies.size(), 3u) << "every event reaches the broker";

  s = *control.status();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["broker"], "broker.example.net:5671");
  EXPECT_EQ(s["server_id"], "0b3033881f");
  EXPECT_EQ(s["last_cycle"], test::FakeClock::kStartUnixSeconds.count() + 30);
  EXPECT_EQ(s["last_cycle_ms"], 1250);
  EXPECT_EQ(s["last_cycle_raised"], Json::parse(R"([{"type":"traffic","item":"Intl","value":"25,60,open"}])"));

  // The next cycle replaces it, also when it raises nothing.
  { auto cycle = control.cycle(); }
  s = *control.status();
  EXPECT_EQ(s["last_cycle_ms"], 0);
  EXPECT_EQ(s["last_cycle_raised"], Json::array());
}

TEST_F(AgentControlTest, StatusCountsTheLedgerAndTheOutbox) {
  ASSERT_TRUE(alarms::saveTrunkBlocks(tmp_.file("trunk-blocks.json"), {{"7", "5", 1, "Intl", 1}, {"8", "", 1, "Intl", 1}}));
  AgentControlDeps d = deps();
  d.seams.outboxCount = [] { return Result<std::size_t>(4); };
  AgentControl control(d);
  Json s = *control.status();
  EXPECT_EQ(s["blocks"], 2);
  EXPECT_EQ(s["outbox"], 4);
  EXPECT_EQ(s["problems"], Json::array());

  AgentControlDeps failing = deps();
  failing.seams.outboxCount = [] { return Result<std::size_t>(fail("outbox file unreadable")); };
  AgentControl other(failing);
  s = *other.status();
  EXPECT_EQ(s["outbox"], 0);
  EXPECT_EQ(s["problems"], Json::array({"the outbox: outbox file unreadable"}));
}

TEST_F(AgentControlTest, ServesItsSocketOrGoesOnWithout) {
  {
    AgentControl control(deps());
    control.serve();
    control.setServerId("0b3033881f");
    auto s = askAgent(tmp_.file("run/control.sock"), ControlRequest{Command::kStatus, "", "", false});
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ((*s)["server_id"], "0b3033881f");
    auto unwired = askAgent(tmp_.file("run/control.sock"), ControlRequest{Command::kUnblock, "", "7", false});
    ASSERT_FALSE(unwired);
    EXPECT_EQ(unwired.error().text, kNotAvailable);
  }
  EXPECT_FALSE(fs::exists(tmp_.file("run/control.sock"))) << "the socket goes with the server";

  tmp_.write("run/control.sock", "planted");
  test::LogCapture log;
  AgentControl control(deps());
  control.serve();
  EXPECT_NE(log.text().find(" [!] No control socket for quorvelctl: " + tmp_.file("run/control.sock") +
                            " exists and is no socket; left alone"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(control.status()) << "the agent goes on";
}

// The agent answers from its own outbox; the tool without an agent reads the file and changes
// nothing, so the agent finds at its next start exactly what it left.
TEST(OutboxSeams, TheAgentsOutboxAndTheFileGiveTheSameAnswer) {
  test::TempDir tmp;
  test::FakeClock clock;
  const std::string path = tmp.file("outbox");
  auto outbox = core::Outbox::open(path, clock);
  outbox->append(R"({"Type":"proc","Item":"asterisk","Value":"down"})");
  outbox->append(R"({"Type":"partition","Item":"/","Value":"91"})");

  ControlSeams running;
  outboxSeamsOf(*outbox, running);
  ControlSeams stopped;
  outboxFileSeams(path, stopped);
  const std::string before = test::readFile(path);
  for (ControlSeams* seams : {&running, &stopped}) {
    ASSERT_EQ(seams->outboxCount(), std::size_t{2});
    auto list = seams->outbox();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["body"], R"({"Type":"proc","Item":"asterisk","Value":"down"})") << "oldest first";
    EXPECT_EQ((*list)[0]["queued"], unixSeconds(clock.wallTime()));
  }
  EXPECT_EQ(test::readFile(path), before);

  ControlSeams none;
  outboxFileSeams(tmp.file("no-such-outbox"), none);
  EXPECT_EQ(none.outboxCount(), std::size_t{0}) << "no file: nothing waits";
  tmp.write("damaged", "not an outbox at all", 0600);
  ControlSeams damaged;
  outboxFileSeams(tmp.file("damaged"), damaged);
  EXPECT_FALSE(damaged.outbox()) << "a damaged file is said to be so, not shown as empty";
  EXPECT_EQ(test::readFile(tmp.file("damaged")), "not an outbox at all");
}

TEST(ReadLedger, ReadsTheFileAsItIsAndChangesNothing) {
  test::TempDir tmp;
  const std::string path = tmp.file("trunk-blocks.json");
  auto missing = readLedger(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty()) << "no file: no blocks";

  const std::vector<alarms::TrunkBlock> blocks = {{"7", "5", 10, "Intl", 20}};
  tmp.write("trunk-blocks.json", alarms::encodeTrunkBlocks(blocks), 0600);
  EXPECT_EQ(readLedger(path), blocks);

  struct Case {
    const char* why;
    std::function<void()> plant;
    std::string error;
  };
  const std::string elsewhere = tmp.write("elsewhere.json", alarms::encodeTrunkBlocks(blocks));
  const std::vector<Case> cases = {
      {"cut short", [&] { tmp.write("trunk-blocks.json", "{\"blocks\":[{\"tru"); }, "cannot be read: not a JSON object"},
      {"too long", [&] { tmp.write("trunk-blocks.json", std::string(kMaxLedgerBytes + 1, ' ')); },
       "is longer than 1048576 bytes"},
      {"a link",
       [&] {
         fs::remove(path);
         fs::create_symlink(elsewhere, path);
       },
       "cannot open the trunk ledger " + path + ": Too many levels of symbolic links"},
      {"a directory",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       "is no regular file"},
  };
  for (const Case& c : cases) {
    c.plant();
    const auto before = fs::symlink_status(path).type();
    auto read = readLedger(path);
    ASSERT_FALSE(read) << c.why;
    EXPECT_NE(read.error().text.find(c.error), std::string::npos) << c.why << ": " << read.error().text;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.why << ": left where it was";
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1) << "nothing set aside, only elsewhere.json";
}

}  // namespace
}  // namespace quorvel::control
