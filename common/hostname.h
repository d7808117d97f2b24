#pragma once

#include <string>

namespace quorvel {

// The host name as the operating system reports it; empty text when it cannot be had.
std::string getHostname();

}  // namespace quorvel
