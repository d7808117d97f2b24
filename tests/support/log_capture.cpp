/*
 * Creates the log file in its own temporary directory and points the process-wide log at it;
 * text() reads the file back by path.
 */
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.h"

namespace quorvel::test {

LogCapture::LogCapture(As as) : path_(dir_.file("log")) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log::setFd(fd_);
  struct stat st {};
  if (as == As::kJournal && ::fstat(fd_, &st) == 0) {
    std::optional<std::string> old;
    // Copied into a string, since the setenv() below may invalidate the pointer from getenv().
    if (const char* value = ::getenv("JOURNAL_STREAM")) old = value;
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    log::detectJournal();
    if (old) ::setenv("JOURNAL_STREAM", old->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
  }
}

LogCapture::~LogCapture() {
  // The log lets go of the descriptor first, because a closed number can be reused for another
  // file.
  log::setFd(-1);
  ::close(fd_);
}

std::string LogCapture::text() const { return readFile(path_); }

}  // namespace quorvel::test
