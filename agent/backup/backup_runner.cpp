// A backup run goes: archive by the distribution's backup engine, encryption by the openssl
// tool, link request event, plain archive deleted. The encrypted archive then waits in the
// backup directory until the service sends its "backuplink"; the upload that follows is the
// only other place that deletes it, and only after the service accepted it with a 2xx answer.
//
// The backup directory is writable by the web user, and the agent runs as root, so no file of
// a run is opened by name through a link: openssl gets descriptors that the agent opened
// relative to the directory, the plain archive (no link followed, a regular file) as its
// standard input and the encrypted archive (created exclusively, mode 0600, no link followed)
// as its standard output. A name already taken before the engine starts, a link in place of
// the archive, or a taken encrypted name refuses the run; what the agent did not create is left
// where it is. The pass phrase reaches openssl through a pipe it inherits as descriptor 3
// ("-pass fd:3"), never its argument vector or environment, which other local users can read
// through /proc. openssl's defaults are kept (its salted format and key derivation) because the
// service decrypts with the same tool and nothing but the administrator password. An
// encryption counts only when openssl exited with status 0 and left an encrypted file longer
// than the archive (the format adds a header and a padding block); otherwise both files are
// removed and no link request goes out, so the service is never asked to fetch a broken file.
//
// The run is recorded in the state directory (run_record.h) so that a start-up after the
// process ended mid-run removes what it left.
//
// Schedule: the job runs 60 s after the previous check ended, so its wall-clock minute drifts
// and can step over a whole minute. Each check therefore asks whether the scheduled minute
// began since the previous check, not whether it is that minute now; the slot that started a
// run is remembered, so a wall clock stepped back cannot start it twice.
//
// One run at a time: two runs begun in the same second would write and delete the same files,
// so a run asked for while one is in progress is logged and skipped.
#include "agent/backup/backup_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "agent/backup/run_record.h"
#include "agent/core/event.h"
#include "common/files.h"
#include "common/host_settings.h"
#include "common/log.h"

namespace quorvel::backup {
namespace {

constexpr std::chrono::seconds kCheckEvery{60};

Result<std::int64_t> fileSize(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file: " + path);
  return static_cast<std::int64_t>(info.st_size);
}

// Why the engine's run failed: why it could not start, or how it ended and the last line it
// wrote to standard error ("exit status 3, cannot write /var/www/backup").
std::string engineFailure(const Result<ProcessOutcome>& engine) {
  if (!engine) return engine.error().text;
  std::string text = engine->errorText();
  if (std::string line = engine->lastErrorLine(); !line.empty()) text += ", " + line;
  return text;
}

// Whether anything (a link included) has the name `path`.
bool taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

BackupRunner::BackupRunner(core::EventPublisher& events, const Clock& clock, ProcessRunner& runner, HostPaths paths,
                           std::string serverId, SettingsSource settings, BackupOptions options)
    : events_(events),
      clock_(clock),
      runner_(runner),
      paths_(std::move(paths)),
      serverId_(std::move(serverId)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      scheduledComponents_(settings_().components) {}

// The tasks' threads are joined as tasks_ goes, before the rest of the runner.
BackupRunner::~BackupRunner() { waitIdle(); }

void BackupRunner::waitIdle() {
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [this] {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& task) { return task.done; });
  });
}

bool BackupRunner::spawn(std::function<void()> task) {
  std::list<Task> ended;  // joined once the lock is given back
  std::lock_guard lock(tasksMutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  auto slot = tasks_.emplace(tasks_.end());
  try {
    // The task marks itself done under the lock, which spawn holds until its thread is stored.
    slot->thread = std::jthread([this, slot, task = std::move(task)] {
      ::pthread_setname_np(::pthread_self(), "backup");
      task();
      std::lock_guard done(tasksMutex_);
      slot->done = true;
      tasksDone_.notify_all();
    });
    return true;
  } catch (const std::system_error& e) {
    log::printf("[!] %s: %s", "Cannot start a task", e.what());
    tasks_.erase(slot);
    return false;
  }
}

void BackupRunner::checkBackup() {
  const Clock::WallTime now = clock_.wallTime();
  const Clock::WallTime previous = lastCheck_.value_or(now - kCheckEvery);
  lastCheck_ = now;
  const BackupSettings settings = settings_();
  auto slot = scheduledMinuteBegan(settings.schedule, previous, now);
  if (!slot || slot == lastSlot_) return;
  lastSlot_ = slot;
  startRun(scheduledComponents_);
}

void BackupRunner::doBackup() { startRun(settings_().components); }

void BackupRunner::startRun(const std::string& components) {
  auto password = readAdminPassword(paths_);
  if (!password) {
    log::line(settingsFailureLine(password.error()));
    return;
  }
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
  const std::string sealedName = archive + ".aes256";
  const std::string plain = paths_.backupDir + archive;
  const std::string sealed = paths_.backupDir + sealedName;
  auto refuse = [](const std::string& why) { log::printf("[!] %s: %s", "Backup refused", why.c_str()); };

  // The engine writes by name, so a link planted under its name would take its archive there.
  for (const std::string& path : {plain, sealed}) {
    if (taken(path)) return refuse(path + " is already there");
  }
  if (Status recorded = saveRunRecord(paths_, RunRecord{archive, false}); !recorded) {
    log::printf("[!] %s: %s", "Cannot record the backup run", recorded.error().text.c_str());
  }
  struct DropRecord {
    const HostPaths& paths;
    ~DropRecord() { dropRunRecord(paths); }
  } dropRecord{paths_};  // however the run ends from here on

  auto engine = runner_.run(paths_.backupEngine, {"--backup", "--components", components, "--backupfile", archive},
                            kBackupEngineLimits);
  if (!engine || !engine->succeeded()) {
    log::line(" [!] Error trying to perform backup: " + engineFailure(engine));
    return;
  }

  UniqueFd dir(::open(paths_.backupDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return refuse(errnoText("open " + paths_.backupDir));
  // What is under the archive's name now may not be the engine's: it is not removed. A FIFO
  // does not hold the open (O_NONBLOCK), and means nothing to a regular file.
  UniqueFd input(::openat(dir.get(), archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (input.get() < 0) return refuse(errnoText("open " + plain));
  auto plainSize = fileSize(input.get(), plain);
  if (!plainSize) return refuse(plainSize.error().text);
  UniqueFd output(
      ::openat(dir.get(), sealedName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (output.get() < 0) {
    ::unlinkat(dir.get(), archive.c_str(), 0);  // the engine's: a regular file when opened
    return refuse(errnoText("create " + sealed));
  }

  if (Status encrypted = encrypt(input.get(), *plainSize, output.get(), sealed, password); !encrypted) {
    ::unlinkat(dir.get(), sealedName.c_str(), 0);
    ::unlinkat(dir.get(), archive.c_str(), 0);
    log::printf("[!] %s: %s", "Error trying to encrypt backup", encrypted.error().text.c_str());
    return;
  }
  requestBackupLink(serverId_ + "/" + sealedName);
  if (Status recorded = saveRunRecord(paths_, RunRecord{archive, true}); !recorded) {
    log::printf("[!] %s: %s", "Cannot record the backup run", recorded.error().text.c_str());
  }
  ::unlinkat(dir.get(), archive.c_str(), 0);
}

Status BackupRunner::encrypt(int plain, std::int64_t plainSize, int sealed, const std::string& sealedPath,
                             const std::string& password) {
  auto pass = pipeHolding(password + "\n");
  if (!pass) return tl::unexpected(pass.error());
  auto outcome = runner_.runWithDescriptors(paths_.openssl, {"enc", "-aes-256-cbc", "-pass", "fd:3"},
                                            ChildDescriptors{plain, sealed, {pass->get()}}, kOpensslLimits);
  if (!outcome) return tl::unexpected(outcome.error());
  if (!outcome->succeeded()) return fail("openssl: " + outcome->errorText());
  auto sealedSize = fileSize(sealed, sealedPath);
  if (!sealedSize) return tl::unexpected(sealedSize.error());
  if (*sealedSize <= plainSize) return fail("openssl left a short file " + sealedPath);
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
