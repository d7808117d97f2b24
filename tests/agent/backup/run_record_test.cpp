#include "agent/backup/run_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::backup {
namespace {

using test::LogCapture;
using test::readFile;
using test::TempDir;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A backup directory as a crash leaves it: the interrupted run's two archives, an earlier run's
// encrypted archive that waits for its link, a download, download temporaries (one a link to a
// file outside) and names that only look like the agent's.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.backupDir = dir_.file("backup") + "/";
    paths_.stateDir = dir_.file("lib") + "/";
    std::filesystem::create_directories(dir_.file("lib"));
    outside_ = dir_.write("outside", "outside");
    fill();
  }
  void fill() {
    std::filesystem::remove_all(paths_.backupDir);
    for (const char* name : {"20260307090503.tar", "20260307090503.tar.aes256", "20260228090500.tar.aes256",
                             "restore.tgz", ".download-123-0", ".download-9-17", ".download-x", ".download-1-",
                             "20260307090503.tar.old"}) {
      dir_.write(std::string("backup/") + name, name);
    }
    std::filesystem::create_symlink(outside_, paths_.backupDir + ".download-4-2");
  }
  void record(const std::string& text) { dir_.write(std::string("lib/") + kRunRecordName, text); }

  TempDir dir_;
  HostPaths paths_;
  std::string outside_;
};

const std::set<std::string> kNeverTouched = {"20260228090500.tar.aes256", "restore.tgz", ".download-x", ".download-1-",
                                             "20260307090503.tar.old"};

TEST_F(Leftovers, StartUpRemovesWhatTheRecordAndTheDownloadsLeft) {
  struct Case {
    const char* why;
    std::string record;  // empty: none
    std::set<std::string> kept;  // besides kNeverTouched
    bool recordUnreadable;
  } cases[] = {
      {"crash before the announcement", encodeRunRecord({"20260307090503.tar", false}), {}, false},
      {"crash after the announcement: the encrypted archive waits for its link",
       encodeRunRecord({"20260307090503.tar", true}), {"20260307090503.tar.aes256"}, false},
      {"no record: only the downloads' temporaries", "", {"20260307090503.tar", "20260307090503.tar.aes256"}, false},
      {"record not JSON", "{\"archive\":", {"20260307090503.tar", "20260307090503.tar.aes256"}, true},
      {"record without the flag", R"({"archive":"20260307090503.tar"})",
       {"20260307090503.tar", "20260307090503.tar.aes256"}, true},
      {"record naming something else than a run's archive", R"({"archive":"restore.tgz","announced":false})",
       {"20260307090503.tar", "20260307090503.tar.aes256"}, true},
      {"record naming a path outside", R"({"archive":"../outside","announced":false})",
       {"20260307090503.tar", "20260307090503.tar.aes256"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fill();
    if (!c.record.empty()) record(c.record);
    LogCapture log;
    removeBackupLeftovers(paths_);

    std::set<std::string> kept = kNeverTouched;
    kept.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(namesIn(paths_.backupDir), kept);
    EXPECT_EQ(readFile(outside_), "outside") << "a link is removed, not followed";
    EXPECT_FALSE(std::filesystem::exists(paths_.stateDir + kRunRecordName)) << "the record is dropped";
    const std::string logged = log.text();
    EXPECT_NE(logged.find(" [*] Removed " + paths_.backupDir + ".download-123-0 left by an interrupted download"),
              std::string::npos)
        << logged;
    for (const char* name : {"20260307090503.tar", "20260307090503.tar.aes256"}) {
      EXPECT_EQ(logged.find(" [*] Removed " + paths_.backupDir + name + " left by an interrupted backup") !=
                    std::string::npos,
                !kept.contains(name))
          << name << ": " << logged;
    }
    EXPECT_EQ(logged.find("unreadable") != std::string::npos, c.recordUnreadable) << logged;
  }
}

// The run published its link request (the event waits in the outbox, the link being down) and
// ended before it recorded the announcement: the start-up removes the encrypted archive, so the
// request leaves the outbox too. Other events, and requests for archives that stay, wait on.
TEST_F(Leftovers, ALinkRequestForARemovedArchiveLeavesTheOutbox) {
  test::FakeClock clock;
  auto outbox = core::Outbox::open(paths_.stateDir + core::kOutboxName, clock);
  auto event = [](const std::string& item, const std::string& value) {
    return R"({"serverid":"0b3033881f","type":"backup","item":")" + item + R"(","value":")" + value +
           R"(","email":""})";
  };
  const std::vector<std::string> waiting = {
      event("requestBackupLink", "0b3033881f/20260228090500.tar.aes256"),
      event("requestBackupLink", "0b3033881f/20260307090503.tar.aes256"),
      event("uploadDone", "20260307090503.tar.aes256"),
      R"({"serverid":"0b3033881f","type":"proc","item":"sshd","value":"down","email":"a@b.c"})",
  };
  for (const auto& body : waiting) outbox->append(body);
  record(encodeRunRecord({"20260307090503.tar", false}));

  LogCapture log;
  dropLinkRequestsFor(*outbox, removeBackupLeftovers(paths_));
  std::vector<std::string> left;
  for (const auto& entry : core::Outbox::open(paths_.stateDir + core::kOutboxName, clock)->list()) {
    left.push_back(entry.body);
  }
  EXPECT_EQ(left, (std::vector<std::string>{waiting[0], waiting[2], waiting[3]}));
  EXPECT_NE(log.text().find(" [*] Dropped the link request for 20260307090503.tar.aes256 from the outbox: the "
                            "start-up removed the archive\n"),
            std::string::npos)
      << log.text();
}

TEST_F(Leftovers, NoBackupDirectoryAndNoRecordIsNothingToDo) {
  std::filesystem::remove_all(paths_.backupDir);
  LogCapture log;
  removeBackupLeftovers(paths_);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace quorvel::backup
