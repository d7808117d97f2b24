// The server id: ten lowercase hexadecimal digits taken from the MD5 of the server key. It
// names the request queue ("rpc_" + id), is the Serverid of every event, and names the host's
// broker account; the agent and the broker account tool derive it the same way.
#pragma once

#include <string>
#include <string_view>

#include "common/host_paths.h"
#include "common/result.h"

namespace quorvel {

// MD5 of the text's bytes as 32 lowercase hexadecimal digits.
std::string getMD5Hash(std::string_view text);

// Digits 6 to 15 (counting from 1) of getMD5Hash(key).
std::string serverIdFromKey(std::string_view key);

// The server id of this host, from its key file; fails when that file cannot be read.
Result<std::string> readServerId(const HostPaths& paths);

}  // namespace quorvel
