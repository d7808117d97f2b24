// A backup run goes: archive by the distribution's backup engine, encryption by the openssl
// tool, link request event, plain archive deleted. The encrypted archive then waits in the
// backup directory until the service sends its "backuplink"; the upload that follows is the
// only other place that deletes it, and only after the service accepted it with a 2xx answer.
//
// The pass phrase reaches openssl as the first line of its standard input ("-pass stdin"),
// never in its argument vector or environment, which other local users can read through /proc.
// openssl's defaults are kept (its salted format and key derivation) because the service
// decrypts with the same tool and nothing but the administrator password. An encryption counts
// only when openssl exited with status 0 and left an encrypted file longer than the archive
// (the format adds a header and a padding block); otherwise both files are removed and no link
// request goes out, so the service is never asked to fetch a broken file.
//
// Schedule: the job runs 60 s after the previous check ended, so its wall-clock minute drifts
// and can step over a whole minute. Each check therefore asks whether the scheduled minute
// began since the previous check, not whether it is that minute now; the slot that started a
// run is remembered, so a wall clock stepped back cannot start it twice.
//
// One run at a time: two runs begun in the same second would write and delete the same files,
// so a run asked for while one is in progress is logged and skipped.
#include "agent/backup/backup_runner.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "agent/core/event.h"
#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::backup {
namespace {

constexpr std::chrono::seconds kCheckEvery{60};

Result<std::int64_t> fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("no file " + path);
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

BackupRunner::BackupRunner(core::EventPublisher& events, const Clock& clock, ProcessRunner& runner, HostPaths paths,
                           std::string serverId, ScheduleSource schedule, BackupOptions options)
    : events_(events),
      clock_(clock),
      runner_(runner),
      paths_(std::move(paths)),
      serverId_(std::move(serverId)),
      schedule_(std::move(schedule)),
      options_(std::move(options)) {}

BackupRunner::~BackupRunner() { waitIdle(); }

void BackupRunner::waitIdle() {
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [this] { return tasks_ == 0; });
}

bool BackupRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMutex_);
    ++tasks_;
  }
  auto finished = [this] {
    std::lock_guard lock(tasksMutex_);
    --tasks_;
    tasksDone_.notify_all();
  };
  try {
    std::thread([task = std::move(task), finished] {
      ::pthread_setname_np(::pthread_self(), "backup");
      task();
      finished();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::printf("[!] %s: %s", "Cannot start a task", e.what());
    finished();
    return false;
  }
}

void BackupRunner::checkBackup(const std::string& components) {
  const Clock::WallTime now = clock_.wallTime();
  const Clock::WallTime previous = lastCheck_.value_or(now - kCheckEvery);
  lastCheck_ = now;
  auto slot = scheduledMinuteBegan(schedule_(), previous, now);
  if (!slot || slot == lastSlot_) return;
  lastSlot_ = slot;
  doBackup(components);
}

void BackupRunner::doBackup(const std::string& components) {
  auto password = tryAdminPassword(paths_);
  if (!password) return;
  if (components.empty()) {
    log::line(" [!] No components specified for backup. Skipping.");
    return;
  }
  if (running_.exchange(true)) {
    log::line(" [!] A backup is already in progress. Skipping.");
    return;
  }
  if (!spawn([this, components, password = std::move(*password)] {
        runBackup(components, password);
        running_ = false;
      })) {
    running_ = false;
  }
}

void BackupRunner::runBackup(const std::string& components, const std::string& password) {
  log::line(" [*] Doing backup: " + components);
  const std::string archive = archiveName(localTime(clock_.wallTime()));
  const std::string plain = paths_.backupDir + archive;
  const std::string sealed = plain + ".aes256";

  auto engine = runner_.run(paths_.backupEngine, {"--backup", "--components", components, "--backupfile", archive},
                            kBackupEngineLimits);
  if (!engine || !engine->succeeded()) {
    log::line(" [!] Error trying to perform backup");
    return;
  }
  if (Status encrypted = encrypt(plain, sealed, password); !encrypted) {
    ::unlink(sealed.c_str());
    ::unlink(plain.c_str());
    log::printf("[!] %s: %s", "Error trying to encrypt backup", encrypted.error().text.c_str());
    return;
  }
  requestBackupLink(serverId_ + "/" + archive + ".aes256");
  ::unlink(plain.c_str());
}

Status BackupRunner::encrypt(const std::string& plain, const std::string& sealed, const std::string& password) {
  auto plainSize = fileSize(plain);
  if (!plainSize) return tl::unexpected(plainSize.error());
  auto outcome = runner_.runWithInput(paths_.openssl,
                                      {"enc", "-aes-256-cbc", "-in", plain, "-out", sealed, "-pass", "stdin"},
                                      password + "\n", kOpensslLimits);
  if (!outcome) return tl::unexpected(outcome.error());
  if (!outcome->succeeded()) return fail("openssl: " + outcome->errorText());
  auto sealedSize = fileSize(sealed);
  if (!sealedSize) return tl::unexpected(sealedSize.error());
  if (*sealedSize <= *plainSize) return fail("openssl left a short file " + sealed);
  return {};
}

void BackupRunner::publish(const std::string& item, const std::string& value) {
  events_.publishEvent(core::encodeAlarm(core::Alarm{serverId_, "backup", item, value, ""}));
}

void BackupRunner::requestBackupLink(const std::string& fileRef) {
  log::line(" [*] Requesting backup upload link");
  publish("requestBackupLink", fileRef);
}

void BackupRunner::backupLink(const std::vector<std::string>& fields) {
  BackupLink link = parseBackupLink(fields);
  switch (link.verdict) {
    case BackupLink::Verdict::kIgnore:
      return;
    case BackupLink::Verdict::kInvalidLink:
      log::line(" [!] Received invalid upload link, cannot perform backup");
      return;
    case BackupLink::Verdict::kNoFile:
      log::line(" [.] Received valid upload link");
      return;
    case BackupLink::Verdict::kUpload:
      log::line(" [.] Received valid upload link");
      uploadBackup(link.url, link.fileRef);
      return;
  }
}

void BackupRunner::uploadBackup(const std::string& url, const std::string& fileRef) {
  log::line(" [*] Starting Backup upload to Quorvel Network Cloud Storage");
  spawn([this, url, fileRef] { upload(url, fileRef); });
}

void BackupRunner::upload(const std::string& url, const std::string& fileRef) {
  auto name = referencedFileName(fileRef);
  if (!name) return;
  const std::string path = paths_.backupDir + *name;
  if (Status sent = putFile(url, path, options_.transfer); !sent) {
    log::printf("[!] %s: %s", "Backup upload failed", sent.error().text.c_str());
    return;
  }
  log::line(" [*] Upload completed: " + path);
  ::unlink(path.c_str());
  publish("uploadDone", *name);
}

void BackupRunner::downloadBackupRequest(const std::vector<std::string>& fields) {
  auto request = parseDownloadBackup(fields);
  if (!request) return;
  downloadBackup(request->url, request->name);
}

void BackupRunner::downloadBackup(const std::string& url, const std::string& name) {
  if (!isPlainFileName(name)) return;
  spawn([this, url, name] { (void)getFile(url, paths_.backupDir, name, options_.fileOwner, options_.transfer); });
}

}  // namespace quorvel::backup
