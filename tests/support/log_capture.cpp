#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"

namespace quorvel::test {

LogCapture::LogCapture() : path_(dir_.file("log")) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log::setFd(fd_);
}

LogCapture::~LogCapture() {
  log::setFd(-1);
  ::close(fd_);
}

std::string LogCapture::text() const { return readFile(path_); }

}  // namespace quorvel::test
