// Sends the process-wide log to a file for the life of the object. As the journal's stream
// (JOURNAL_STREAM naming the file while the log looks for it), the lines carry their
// priorities ("<4>" and the like) as the journal would store them.
#pragma once

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::test {

class LogCapture {
 public:
  enum class As { kFile, kJournal };

  explicit LogCapture(As as = As::kFile);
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
