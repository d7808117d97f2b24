// Sends the process-wide log to a file for the life of the object.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace quorvel::test
