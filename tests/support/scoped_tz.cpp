#include "tests/support/scoped_tz.h"

#include <cstdlib>
#include <ctime>

namespace quorvel::test {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace quorvel::test
