/*
 * Copies the node name out of uname(2), which needs no name lookup.
 */
#include "common/hostname.h"

#include <sys/utsname.h>

namespace quorvel {

std::string getHostname() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

}  // namespace quorvel
