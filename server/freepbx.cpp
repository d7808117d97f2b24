// FreePBX host preparation for the link tool.
//
// The key and settings files are created through a temporary file that is fsync'ed and then
// renamed into place with RENAME_NOREPLACE (or hard-linked where a file system lacks that
// flag): a crash never leaves a half-written key, and a file that appears at the target in the
// meantime, or a symbolic link planted there, is never written through or replaced. Both files
// get mode 0600 because the settings file is where the host keeps its database and
// administrator passwords.
#include "server/freepbx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/unique_fd.h"

namespace quorvel::server {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kWebDbMode = 0751;
constexpr std::string_view kSettingsContent = "mysqlrootpw=\n";

tl::unexpected<Error> createError(const std::string& path, int error) {
  return fail(errnoText("create " + path, error));
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFreePBX(const ServerPaths& paths) {
  return fileExists(paths.freepbxConf) && !fileExists(paths.quorvelPbxConf);
}

Status createNewFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".tmp";
  // A temporary left by an interrupted run is ours to remove.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return createError(path, errno);

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return createError(path, errno);
  if (int error = writeAll(fd.get(), content); error != 0) {
    ::unlink(temp.c_str());
    return createError(path, error);
  }
  if (auto committed = commitDurably(std::move(fd), temp, path, CommitMode::kFreeNameOnly); !committed) {
    return createError(path, committed.error().error);
  }
  return {};
}

std::string readInstallId(const MysqlConfig& db) {
  auto conn = MysqlConnection::connect(db);
  if (!conn) return {};
  SqlRows rows = rowsOrNone(conn->query("SELECT data AS installid FROM module_xml WHERE id = ?",
                                        {std::string("installid")}));
  if (rows.empty() || rows.front().empty()) return {};
  return rows.front().front().value_or(std::string());
}

bool prepareFreePBX(const ServerConfig& config, std::string_view installId, std::ostream& out) {
  if (auto created = createNewFile(config.host.keyFile, installId); !created) {
    out << created.error().text << "\n";
    return false;
  }
  if (!dirExists(config.paths.webDbDir)) {
    ::mkdir(config.paths.webDbDir.c_str(), kWebDbMode);  // a failure is of no consequence here
  }
  if (!fileExists(config.host.settingsFile)) {
    if (auto created = createNewFile(config.host.settingsFile, kSettingsContent); !created) {
      out << created.error().text << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::server
