#include "common/log.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(LogFormat, DateTimePaddedAndLineEndAdded) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(log::formatLine(t, " [*] Awaiting requests"), "2026/01/05 07:03:09  [*] Awaiting requests\n");
  EXPECT_EQ(log::formatLine(t, "connection closed <nil>\n"), "2026/01/05 07:03:09 connection closed <nil>\n")
      << "a message that ends in a line end gets no second one";
}

}  // namespace
}  // namespace quorvel
