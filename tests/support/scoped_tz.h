// Sets the TZ environment variable for the life of the object and puts back what was there
// (or its absence) afterwards. glibc reads TZ only in tzset(), so both changes call it.
#pragma once

#include <optional>
#include <string>

namespace quorvel::test {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quorvel::test
