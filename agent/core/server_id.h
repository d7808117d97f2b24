// The agent's names for the server id (common/server_id.h).
#pragma once

#include "common/server_id.h"

namespace quorvel::core {

using quorvel::getMD5Hash;
using quorvel::readServerId;
using quorvel::serverIdFromKey;

}  // namespace quorvel::core
