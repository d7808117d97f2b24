#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quorvel {
namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Moves `from` to the free name `to`; EEXIST when `to` exists in any form. Where the file
// system lacks RENAME_NOREPLACE, a hard link gives the same guarantee.
int moveToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoText("open " + path));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read " + path));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

tl::expected<void, CommitFailure> commitDurably(UniqueFd file, const std::string& temp, const std::string& target,
                                                CommitMode mode) {
  auto abandon = [&](const char* step, int error) {
    ::unlink(temp.c_str());
    return tl::unexpected(CommitFailure{step, error});
  };
  if (::fsync(file.get()) != 0) return abandon("fsync", errno);
  if (!file.close()) return abandon("close", errno);
  if (mode == CommitMode::kReplace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon("rename", errno);
  } else if (int error = moveToFreeName(temp, target); error != 0) {
    return abandon("rename", error);
  }
  UniqueFd dir(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // the rename is done; this only makes it last
  return {};
}

Status createPrivateDirectory(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return {};
}

Status writeFileDurably(const std::string& path, std::string_view content, unsigned newFileMode) {
  // A fixed name per target: a stale one from an earlier crash is simply replaced.
  std::string temp = path + ".tmp";

  // Only a regular file hands on its mode and owner: a link planted in its place is replaced
  // like anything else, never read through for the target's.
  struct stat old {};
  bool exists = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(newFileMode);

  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errnoText("create " + temp));
  auto abandon = [&](const std::string& error) {
    ::unlink(temp.c_str());
    return fail(error);
  };
  if (int error = writeAll(fd.get(), content); error != 0) return abandon(errnoText("write " + temp, error));
  if (::fchmod(fd.get(), mode) != 0) return abandon(errnoText("chmod " + temp));
  if (exists && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return abandon(errnoText("chown " + temp));
  if (auto committed = commitDurably(std::move(fd), temp, path); !committed) {
    return fail(errnoText(std::string(committed.error().step) + " " + temp, committed.error().error));
  }
  return {};
}

}  // namespace quorvel
