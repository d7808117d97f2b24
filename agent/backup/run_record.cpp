/*
 * Keeps a small JSON file about the backup run in progress and, at the next start-up, uses it to
 * clear what an interrupted run or download left on disk. A run writes the file through
 * saveRunRecord and ends with dropRunRecord, so finding it at start-up means the run was cut
 * short. removeBackupLeftovers then deletes files and hands the names of deleted encrypted
 * archives to dropLinkRequestsFor, which must therefore run second. Start-up problems are logged
 * rather than returned, so one file that cannot be removed does not keep the others.
 */
#include "agent/backup/run_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backup/backup_requests.h"
#include "agent/backup/transfer.h"
#include "agent/core/json_field.h"
#include "common/files.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel::backup {
namespace {

using Json = nlohmann::ordered_json;

// The two parts are joined without a separator, so stateDir must end in "/".
std::string recordPath(const HostPaths& paths) { return paths.stateDir + kRunRecordName; }

// Removes `name` from the directory `dir` (the entry itself, a link included) and logs it;
// true when it was there and is gone.
bool removeLeftover(int dir, const HostPaths& paths, const std::string& name, const char* leftBy) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) {
    log::line(" [*] Removed " + paths.backupDir + name + " left by " + leftBy);
    return true;
  }
  // A missing file is quiet, because a run can end before it has created one or both archives.
  // Other failures are logged, and both cases return false.
  if (errno != ENOENT) {
    log::printf("[!] %s: %s", ("Cannot remove " + paths.backupDir + name).c_str(), std::strerror(errno));
  }
  return false;
}

// The encrypted archive a link request event is for ("<server id>/<name>" is its value), or
// nothing for any other event.
std::optional<std::string> linkRequestArchive(const std::string& body) {
  // Parsing with exceptions off turns a malformed body into a discarded value, so such an event
  // simply does not match.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto type = doc.find("type");
  const auto item = doc.find("item");
  const auto value = doc.find("value");
  if (type == doc.end() || item == doc.end() || value == doc.end() || *type != "backup" ||
      *item != "requestBackupLink" || !value->is_string()) {
    return std::nullopt;
  }
  const std::string ref = value->get<std::string>();
  const auto slash = ref.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // Everything after the first slash is the name: "srv/A.tar.aes256" gives "A.tar.aes256".
  return ref.substr(slash + 1);
}

}  // namespace

std::string encodeRunRecord(const RunRecord& record) {
  Json doc;
  doc["archive"] = record.archive;
  doc["announced"] = record.announced;
  return doc.dump() + "\n";
}

Result<RunRecord> decodeRunRecord(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  const Json* archive = core::jsonField(doc, "archive");
  const Json* announced = core::jsonField(doc, "announced");
  if (archive == nullptr || !archive->is_string() || announced == nullptr || !announced->is_boolean()) {
    return fail("an incomplete record");
  }
  RunRecord record{archive->get<std::string>(), announced->get<bool>()};
  // The name is later passed to unlinkat in the backup directory, so a damaged record must not be
  // able to point the clean-up at some other file.
  if (!isArchiveName(record.archive)) return fail("not an archive name: " + record.archive);
  return record;
}

Status saveRunRecord(const HostPaths& paths, const RunRecord& record) {
  if (Status made = createPrivateDirectory(paths.stateDir); !made) return made;
  return writeFileDurably(recordPath(paths), encodeRunRecord(record), 0600);
}

void dropRunRecord(const HostPaths& paths) {
  const std::string path = recordPath(paths);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::printf("[!] %s: %s", ("Cannot remove " + path).c_str(), std::strerror(errno));
  }
}

std::vector<std::string> removeBackupLeftovers(const HostPaths& paths) {
  std::vector<std::string> removedArchives;
  const std::string path = recordPath(paths);
  std::error_code ec;
  // With the error code overload a failed check counts as "no record" instead of throwing.
  const bool recorded = std::filesystem::exists(path, ec);
  std::optional<RunRecord> record;
  if (recorded) {
    auto text = readWholeFile(path);
    // A read error and a decode error end up in the same result, so the one log line below covers
    // both. The clean-up of temporary files still goes ahead without a record.
    auto decoded = text ? decodeRunRecord(*text) : tl::unexpected(text.error());
    if (decoded) {
      record = std::move(*decoded);
    } else {
      log::printf("[!] %s: %s", ("Backup run record " + path + " unreadable").c_str(), decoded.error().text.c_str());
    }
  }

  UniqueFd dir(::open(paths.backupDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    if (record) {
      removeLeftover(dir.get(), paths, record->archive, "an interrupted backup");
      const std::string sealed = record->archive + ".aes256";
      // An announced archive stays, since the service may still ask for it. The name is returned
      // only if this call really deleted the file: for A.tar not announced, both files go and
      // "A.tar.aes256" is returned; once announced, only A.tar goes and the list stays empty.
      if (!record->announced && removeLeftover(dir.get(), paths, sealed, "an interrupted backup")) {
        removedArchives.push_back(sealed);
      }
    }
    // No download has started yet, so every temporary file is an earlier process's.
    if (DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0))) {
      // Names are collected first and removed after the listing is closed, so the directory does
      // not change while readdir walks it. The listing owns a duplicate descriptor, which closedir
      // closes, leaving `dir` open for the removals.
      std::vector<std::string> temporaries;
      while (const dirent* entry = ::readdir(listing)) {
        if (isDownloadTemporary(entry->d_name)) temporaries.emplace_back(entry->d_name);
      }
      ::closedir(listing);
      for (const auto& name : temporaries) removeLeftover(dir.get(), paths, name, "an interrupted download");
    }
  } else if (errno != ENOENT) {
    log::printf("[!] %s: %s", ("Cannot open " + paths.backupDir).c_str(), std::strerror(errno));
  }
  // Dropped last, so that a process ending during the clean-up finds the record again next time.
  // The test is `recorded`, not `record`: an unreadable file goes too and is not reported at every
  // start.
  if (recorded) dropRunRecord(paths);
  return removedArchives;
}

void dropLinkRequestsFor(core::Outbox& outbox, const std::vector<std::string>& removedArchives) {
  if (removedArchives.empty()) return;
  auto dropped = outbox.removeIf([&](const core::OutboxEntry& entry) {
    auto archive = linkRequestArchive(entry.body);
    return archive && std::find(removedArchives.begin(), removedArchives.end(), *archive) != removedArchives.end();
  });
  for (const core::OutboxEntry& entry : dropped) {
    log::line(" [*] Dropped the link request for " + linkRequestArchive(entry.body).value_or("") +
              " from the outbox: the start-up removed the archive");
  }
}

}  // namespace quorvel::backup
