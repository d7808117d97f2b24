/*
 * Finds a status line by its prefix and parses its number.
 */
#include "tests/support/proc_status.h"

#include <fstream>
#include <string>

namespace quorvel::test {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol() skips leading blanks and stops at the unit: "VmRSS:  1234 kB" gives 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace quorvel::test
