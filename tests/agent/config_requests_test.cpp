// The requests on the alert configuration document: replies, what they change and what
// they save.
#include "agent/config_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/alert_config_json.h"
#include "common/base64.h"
#include "common/mysql.h"
#include "tests/agent/alarms/alert_config_samples.h"
#include "tests/support/temp_dir.h"

namespace quorvel::agent {
namespace {

using namespace alarms;  // NOLINT: the document's types
using quorvel::test::readFile;
using quorvel::test::TempDir;

DbPool& unreachableDb() {
  static DbPool pool([] {
    MysqlConfig config;
    config.port = 1;
    return config;
  }());
  return pool;
}

class ConfigRequests : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }

  // The document as sent, saved afresh.
  void restart() {
    conf_ = dir_.write("alerts.json", "");
    mounts_ = dir_.write("mounts", kHostMounts);
    start_ = decoded(kFirstStart);
    start_.Backup = BackupItem{true, 4, 90, "as_db"};
    start_.WebLogin = true;
    myconfig_.reset(start_, conf_);
    myconfig_.saveAlertConfig();
  }

  std::string fileText() const { return readFile(conf_); }

  TempDir dir_;
  std::string conf_;
  std::string mounts_;
  AlertConfig start_;
  SharedAlertConfig myconfig_;
};

TEST_F(ConfigRequests, PutBackupConfigReplacesTheBackupElementOnly) {
  struct Case {
    const char* why;
    std::string field;
    std::string reply;
    BackupItem want;
  } cases[] = {
      {"not Base64", "%%%%", "", start_.Backup},
      {"Base64 without its padding", "e30", "", start_.Backup},
      {"cut-off JSON", base64Encode(R"({"enabled":true,"dayofweek":)"), "", start_.Backup},
      {"JSON that is not an object", base64Encode("[1]"), "", start_.Backup},
      {"not JSON at all", base64Encode("enabled"), "", start_.Backup},
      {"a whole element",
       base64Encode(R"({"enabled":false,"dayofweek":2,"minuteofday":30,"components":"as_sounds"})"), "ok",
       BackupItem{false, 2, 30, "as_sounds"}},
      {"missing fields become false, 0 or empty", base64Encode(R"({"DAYOFWEEK":6})"), "ok",
       BackupItem{false, 6, 0, ""}},
  };
  for (const auto& c : cases) {
    restart();
    std::string before = fileText();
    EXPECT_EQ(putBackupConfig(myconfig_, c.field), c.reply) << c.why;
    AlertConfig now = myconfig_.copy();
    EXPECT_EQ(now.Backup, c.want) << c.why;
    AlertConfig rest = now;
    rest.Backup = start_.Backup;
    EXPECT_EQ(rest, start_) << c.why << ": nothing else changes";
    if (c.reply.empty()) {
      EXPECT_EQ(fileText(), before) << c.why << ": the file keeps its content";
    } else {
      EXPECT_EQ(fileText(), encoded(now)) << c.why << ": the whole document is saved";
    }
    EXPECT_EQ(getBackupConfig(myconfig_), encodeBackupItem(c.want).value_or("")) << c.why;
  }
}

// What the backup runner reads at each check and each run: the element as it is now, not as
// it was at start-up.
TEST_F(ConfigRequests, BackupSettingsFollowPutBackupConfig) {
  backup::BackupSettings before = backupSettings(myconfig_);
  EXPECT_TRUE(before.schedule.Enabled);
  EXPECT_EQ(before.schedule.DayOfWeek, 4);
  EXPECT_EQ(before.schedule.MinuteOfDay, 90);
  EXPECT_EQ(before.components, "as_db");
  ASSERT_EQ(putBackupConfig(myconfig_, base64Encode(
                                           R"({"enabled":false,"dayofweek":2,"minuteofday":30,"components":"as_sounds"})")),
            "ok");
  backup::BackupSettings after = backupSettings(myconfig_);
  EXPECT_FALSE(after.schedule.Enabled);
  EXPECT_EQ(after.schedule.DayOfWeek, 2);
  EXPECT_EQ(after.schedule.MinuteOfDay, 30);
  EXPECT_EQ(after.components, "as_sounds");
}

TEST_F(ConfigRequests, PutAlertConfigKeepsTheBackupAndRefusesCutOffText) {
  std::vector<std::string> forgotten;
  auto forget = [&](const std::string& mount) { forgotten.push_back(mount); };
  std::string before = fileText();

  // A document cut off in the middle, and one that is not Base64, change nothing.
  std::string full = R"({"email":"new@example.com","partitions":[{"mount":"/","alarm_threshold":70}],)"
                     R"("Backup":{"enabled":false,"dayofweek":1,"minuteofday":1,"components":""},"WEBLOGIN":false})";
  EXPECT_EQ(putAlertConfig(myconfig_, base64Encode(full.substr(0, 40)), forget, {}, mounts_), "");
  EXPECT_EQ(putAlertConfig(myconfig_, "not-base64", forget, {}, mounts_), "");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(myconfig_.copy(), start_);
  EXPECT_TRUE(forgotten.empty()) << "disk alarms stay suppressed when nothing was taken";

  // A whole document: taken, except its backup element; lists it left out stay empty.
  EXPECT_EQ(putAlertConfig(myconfig_, base64Encode(full), forget, {}, mounts_), "ok");
  AlertConfig now = myconfig_.copy();
  EXPECT_EQ(now.Email, "new@example.com");
  EXPECT_EQ(now.Partitions, (List<PartitionItem>{{{"/", 70}}})) << "keys in small letters";
  EXPECT_FALSE(now.WebLogin) << "keys in capitals";
  EXPECT_EQ(now.Backup, start_.Backup) << "the backup schedule cannot be changed through this request";
  EXPECT_EQ(now.Processes, std::nullopt);
  EXPECT_EQ(now.OpenHours, std::nullopt);
  EXPECT_EQ(forgotten, (std::vector<std::string>{"/", "/boot"})) << "disk alarms of the partitions mounted now";
  EXPECT_EQ(fileText(), encoded(now));
  EXPECT_EQ(getBackupConfig(myconfig_), encodeBackupItem(start_.Backup).value_or(""));

  // The next "getalertconfig" completes the document again.
  AlertConfig reported = decoded(getAlertConfig(myconfig_, unreachableDb(), mounts_));
  EXPECT_EQ(reported.Partitions, (List<PartitionItem>{{{"/", 70}, {"/boot", 90}}}));
  EXPECT_EQ(reported.OpenHours->size(), 7u) << "seven 0 to 1439 items";
  EXPECT_EQ(reported.Routes, std::nullopt) << "no database, no routes";
  EXPECT_EQ(fileText(), encoded(reported));
}

// The check state file forgets the disk alarms too, once all of them are forgotten in memory.
TEST_F(ConfigRequests, PutAlertConfigSaysOnceWhenDiskAlarmsWereForgotten) {
  std::vector<std::string> calls;
  auto forget = [&](const std::string& mount) { calls.push_back(mount); };
  auto forgotten = [&] { calls.push_back("<forgotten>"); };
  EXPECT_EQ(putAlertConfig(myconfig_, "not-base64", forget, forgotten), "");
  EXPECT_EQ(putAlertConfig(myconfig_, base64Encode(R"({"email":"x"})").substr(0, 8), forget, forgotten), "");
  EXPECT_TRUE(calls.empty()) << "nothing taken, nothing forgotten";

  EXPECT_EQ(putAlertConfig(myconfig_, base64Encode(R"({"email":"new@example.com"})"), forget, forgotten), "ok");
  ASSERT_GE(calls.size(), 2u) << "the host's partitions, then the one call";
  EXPECT_EQ(calls.back(), "<forgotten>");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "<forgotten>"), 1);
}

}  // namespace
}  // namespace quorvel::agent
