// libcurl through common/curl.h, one easy handle per transfer. Notes on the choices:
//
// - No limit on the whole transfer (an archive of gigabytes on a slow line takes hours), but a
//   transfer that moves no byte either way for `stall` is dropped, and so is a connection
//   attempt that takes longer than `connect`: one peer that goes silent cannot pin a task for
//   ever. The stall is watched in the progress callback (called about once a second) rather
//   than with CURLOPT_LOW_SPEED_*, whose speed is averaged over the last five seconds and so
//   notices a silence only seconds late.
// - The PUT body is read from the file by libcurl's read callback into its own upload buffer,
//   so memory stays flat however large the archive is. Content-Length comes from
//   CURLOPT_INFILESIZE_LARGE; a redirect that repeats the PUT rewinds the file through the seek
//   callback. The "Expect: 100-continue" handshake is switched off: servers that do not answer
//   it would cost a second per upload.
// - The answer body of a PUT is read and dropped, at most 1 MiB of it.
// - Error texts never hold the address: an upload address usually carries a signature that
//   grants write access to the service's storage, and errors go to the log.
// - A download is written to ".download-<pid>-<n>" beside the target, created exclusively, so
//   two downloads never share a temporary file; the last complete one wins the rename.
#include "agent/backup/transfer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/curl.h"
#include "common/files.h"
#include "common/unique_fd.h"

namespace quorvel::backup {
namespace {

constexpr std::size_t kMaxPutAnswer = 1 << 20;  // bytes of a PUT's answer body read and dropped
constexpr std::string_view kDownloadPrefix = ".download-";

// Watches the byte counts; aborts the transfer when neither moved for `stall`.
struct StallWatch {
  std::chrono::milliseconds stall;
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool stalled = false;

  Status attach(CurlEasy& curl) {
    Status ok = curl.set(CURLOPT_XFERINFOFUNCTION, &StallWatch::progress);
    if (ok) ok = curl.set(CURLOPT_XFERINFODATA, this);
    if (ok) ok = curl.set(CURLOPT_NOPROGRESS, 0L);
    return ok;
  }
  // The error of a transfer that `perform` ended.
  std::string error(const Error& performed) const {
    if (!stalled) return performed.text;
    const auto ms = stall.count();
    return "no byte moved for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }

  static int progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& watch = *static_cast<StallWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (down != watch.down || up != watch.up) {
      watch.down = down;
      watch.up = up;
      watch.lastMove = now;
      return 0;
    }
    watch.stalled = now - watch.lastMove >= watch.stall;
    return watch.stalled ? 1 : 0;
  }
};

Status checkAnswer(const CurlEasy& curl) {
  const long status = curl.responseCode();
  if (status >= 200 && status < 300) return {};
  return fail("the server answered with HTTP status " + std::to_string(status));
}

size_t readFromFile(char* buffer, size_t size, size_t count, void* source) {
  const int fd = *static_cast<int*>(source);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seekInFile(void* source, curl_off_t offset, int origin) {
  const int fd = *static_cast<int*>(source);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

size_t dropAnswer(char*, size_t size, size_t count, void* seen) {
  auto& total = *static_cast<std::size_t*>(seen);
  total += size * count;
  return total > kMaxPutAnswer ? 0 : size * count;
}

struct Sink {
  int fd;
  std::uint64_t written = 0;
  std::uint64_t max;
  int error = 0;
};

size_t writeToFile(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<Sink*>(target);
  const size_t length = size * count;
  if (sink.written + length > sink.max) return 0;
  if (int error = writeAll(sink.fd, std::string_view(data, length)); error != 0) {
    sink.error = error;
    return 0;
  }
  sink.written += length;
  return length;
}

// Creates a new temporary file in `dir` with mode 0666 less the umask.
Result<std::pair<UniqueFd, std::string>> createTemporary(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        dir + std::string(kDownloadPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() >= 0) return std::make_pair(std::move(fd), std::move(path));
    if (errno != EEXIST) return fail(errnoText("create " + path));
  }
  return fail("create a temporary file in " + dir + ": too many exist");
}

// Hands the file to `owner` and its primary group when that user exists; failures are ignored.
void giveTo(int fd, const std::string& owner) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
  (void)!::fchown(fd, found->pw_uid, found->pw_gid);
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isDownloadTemporary(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return false;
  name.remove_prefix(kDownloadPrefix.size());
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && allDigits(name.substr(0, dash)) && allDigits(name.substr(dash + 1));
}

Status putFile(const std::string& url, const std::string& path, const TransferLimits& limits) {
  // The backup directory is writable by the web user: a link planted there is not followed,
  // and a FIFO does not hold the open.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(errnoText("open " + path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errnoText("stat " + path));
  if (!S_ISREG(info.st_mode)) return fail("open " + path + ": not a regular file");

  auto curl = CurlEasy::create();
  if (!curl) return tl::unexpected(curl.error());
  auto headers = curlHeaders({"Content-Type: application/gzip", "Expect:"});
  if (!headers) return tl::unexpected(headers.error());

  int fd = file.get();
  std::size_t answered = 0;
  StallWatch watch{limits.stall};
  Status ok = setTransferBasics(*curl, url, CurlSchemes::kHttpAndHttps, limits.connect);
  if (ok) ok = watch.attach(*curl);
  if (ok) ok = curl->set(CURLOPT_UPLOAD, 1L);
  if (ok) ok = curl->set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  if (ok) ok = curl->set(CURLOPT_READFUNCTION, &readFromFile);
  if (ok) ok = curl->set(CURLOPT_READDATA, &fd);
  if (ok) ok = curl->set(CURLOPT_SEEKFUNCTION, &seekInFile);
  if (ok) ok = curl->set(CURLOPT_SEEKDATA, &fd);
  if (ok) ok = curl->set(CURLOPT_WRITEFUNCTION, &dropAnswer);
  if (ok) ok = curl->set(CURLOPT_WRITEDATA, &answered);
  if (ok) ok = curl->set(CURLOPT_HTTPHEADER, headers->get());
  if (!ok) return ok;
  if (Status done = curl->perform(); !done) return fail(watch.error(done.error()));
  return checkAnswer(*curl);
}

Status getFile(const std::string& url, const std::string& dir, const std::string& name, const std::string& owner,
               const TransferLimits& limits) {
  auto curl = CurlEasy::create();
  if (!curl) return tl::unexpected(curl.error());
  auto temporary = createTemporary(dir);
  if (!temporary) return tl::unexpected(temporary.error());
  auto& [file, temp] = *temporary;
  auto abandon = [&temp = temp](std::string error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };

  Sink sink{file.get(), 0, limits.maxDownload};
  StallWatch watch{limits.stall};
  Status ok = setTransferBasics(*curl, url, CurlSchemes::kHttpAndHttps, limits.connect);
  if (ok) ok = watch.attach(*curl);
  if (ok) ok = curl->set(CURLOPT_HTTPGET, 1L);
  if (ok) ok = curl->set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxDownload));
  if (ok) ok = curl->set(CURLOPT_WRITEFUNCTION, &writeToFile);
  if (ok) ok = curl->set(CURLOPT_WRITEDATA, &sink);
  if (!ok) return abandon(ok.error().text);
  if (Status done = curl->perform(); !done) {
    if (sink.error != 0) return abandon(errnoText("write " + temp, sink.error));
    return abandon(watch.error(done.error()));
  }
  if (Status answer = checkAnswer(*curl); !answer) return abandon(answer.error().text);

  giveTo(file.get(), owner);
  if (auto committed = commitDurably(std::move(file), temp, dir + name); !committed) {
    return fail(errnoText(std::string(committed.error().step) + " " + temp, committed.error().error));
  }
  return {};
}

}  // namespace quorvel::backup
