#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace quorvel {
namespace {

std::string errnoText(const std::string& what, const std::string& path, int error = errno) {
  return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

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
  if (fd.get() < 0) return fail(errnoText("open", path));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", path));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status writeFileDurably(const std::string& path, std::string_view content, unsigned newFileMode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // A fixed name per target: a stale one from an earlier crash is simply replaced.
  std::string temp = path + ".tmp";

  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(newFileMode);

  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errnoText("create", temp));
  auto abandon = [&](const std::string& error) {
    ::unlink(temp.c_str());
    return fail(error);
  };
  if (int error = writeAll(fd.get(), content); error != 0) return abandon(errnoText("write", temp, error));
  if (::fchmod(fd.get(), mode) != 0) return abandon(errnoText("chmod", temp));
  if (exists && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return abandon(errnoText("chown", temp));
  if (::fsync(fd.get()) != 0) return abandon(errnoText("fsync", temp));
  if (!fd.close()) return abandon(errnoText("close", temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errnoText("rename", temp));

  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());  // the rename is done; this only makes it last
  return {};
}

}  // namespace quorvel
