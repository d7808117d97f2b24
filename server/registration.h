// The link and unlink requests to the registration service. Each returns the exit status the
// tool ends with; every message has been written by then.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "server/https_client.h"
#include "server/server_config.h"

namespace quorvel::server {

// Links this server to the portal account: prepares a FreePBX host that was never registered,
// sends the link form and prints the answer.
int linkServer(const ServerConfig& config, const Console& console, const std::string& linkKey,
               const std::string& email);

// Signs the server key with the SSH host key, sends the unlink form and prints the answer.
int unlinkServer(const ServerConfig& config, const Console& console);

// The two forms, as sent.
Form linkForm(const std::string& linkKey, const std::string& email, const std::string& hostname,
              const std::string& serverKey, const std::string& sshPublicKey);
Form unlinkForm(const std::string& signatureBase64, const std::string& serverKey);

// The SSH host public key, trimmed.
Result<std::string> getSshPub(const ServerPaths& paths);
// The SSH host private key file's bytes.
Result<std::string> getPrivateKey(const ServerPaths& paths);

// "YYYY/MM/DD HH:MM:SS <text>\n" in local time on `console.err`.
void writeFatal(const Console& console, std::string_view text);

}  // namespace quorvel::server
