// Backups: the weekly schedule check, backup runs (archive, encryption, link request), the
// upload that the service's "backuplink" answer starts, and downloads into the backup
// directory. Every run, upload and download is a background task of its own, whose thread the
// runner owns; the callers (the scheduler task and the request task) never wait for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/backup_requests.h"
#include "agent/backup/transfer.h"
#include "agent/core/publisher.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/process.h"

namespace quorvel::backup {

// The backup engine and openssl work through whole PBX backups: hours, not seconds. Neither
// writes more than a few lines to standard output. The end of the engine's standard error is
// kept, so that a failed run names what went wrong.
inline constexpr ProcessLimits kBackupEngineLimits{std::chrono::hours(6), std::size_t{1} << 20, 4096};
inline constexpr ProcessLimits kOpensslLimits{std::chrono::hours(6), std::size_t{1} << 20};

struct BackupOptions {
  TransferLimits transfer;
  std::string fileOwner = "asterisk";  // system user that downloaded files are handed to
};

class BackupRunner {
 public:
  // The backup settings as the configuration has them now; called once per check and once per
  // run asked for.
  using SettingsSource = std::function<BackupSettings()>;

  BackupRunner(core::EventPublisher& events, const Clock& clock, ProcessRunner& runner, HostPaths paths,
               std::string serverId, SettingsSource settings, BackupOptions options = {});
  // Waits for the background tasks still running and joins them.
  ~BackupRunner();
  BackupRunner(const BackupRunner&) = delete;
  BackupRunner& operator=(const BackupRunner&) = delete;

  // The 60-second job: starts a run when the scheduled minute (as the settings name it now)
  // began since the previous check. A scheduled run takes the components the settings named
  // when the runner was made: a later change of them reaches scheduled runs only after a
  // restart, while a run asked for takes them as they are. Only the scheduler task calls it.
  void checkBackup();

  // Starts one run of the components the settings name now in the background and returns at
  // once.
  void doBackup();

  // Publishes the link request event for `fileRef` ("<server id>/<encrypted archive>").
  void requestBackupLink(const std::string& fileRef);

  // The "backuplink" request, split into fields.
  void backupLink(const std::vector<std::string>& fields);

  // Starts the upload of the file that `fileRef` names to `url` and returns at once. On a 2xx
  // answer the file is deleted and the upload-done event published; otherwise it stays for a
  // later link.
  void uploadBackup(const std::string& url, const std::string& fileRef);

  // The "downloadbackup" request, split into fields.
  void downloadBackupRequest(const std::vector<std::string>& fields);

  // Starts the download of `url` into the backup directory as `name` and returns at once.
  // Failures are silent, and leave an existing file of that name as it was.
  void downloadBackup(const std::string& url, const std::string& name);

  // Waits until no background task runs (tests; the agent never waits).
  void waitIdle();

 private:
  // The administrator password is read first; a missing settings file, an empty components
  // text or a run already in progress is logged and nothing starts.
  void startRun(const std::string& components);
  // Runs `task` on a task of its own, owned by the runner; false (logged) when no task could be
  // started. Tasks that ended are joined and dropped here.
  bool spawn(std::function<void()> task);
  void runBackup(const std::string& components, const std::string& password);
  // openssl from the open archive `plain` into the new file `sealed`.
  Status encrypt(int plain, std::int64_t plainSize, int sealed, const std::string& sealedPath,
                 const std::string& password);
  void upload(const std::string& url, const std::string& fileRef);
  void publish(const std::string& item, const std::string& value);

  core::EventPublisher& events_;
  const Clock& clock_;
  ProcessRunner& runner_;
  const HostPaths paths_;
  const std::string serverId_;
  const SettingsSource settings_;
  const BackupOptions options_;
  const std::string scheduledComponents_;  // the components of scheduled runs, read once

  std::atomic<bool> running_{false};  // a backup run is in progress

  // checkBackup's memory; scheduler task only.
  std::optional<Clock::WallTime> lastCheck_;
  std::optional<Clock::WallTime> lastSlot_;  // the scheduled minute that last started a run

  // A background task: its thread, and whether its work is over (the thread then only ends).
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by tasksMutex_
  };
  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  // Declared last, so that the runner's destruction joins them before anything they use goes.
  std::list<Task> tasks_;  // guarded by tasksMutex_
};

}  // namespace quorvel::backup
