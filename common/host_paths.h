// Where the PBX host keeps the files both programs read. main() uses the defaults; tests
// point the fields at a temporary directory.
#pragma once

#include <string>

namespace quorvel {

struct HostPaths {
  std::string settingsFile = "/etc/quorvel.conf";         // mysqlrootpwd=..., amiadminpwd=...
  std::string keyFile = "/etc/quorvel.key";               // the server key
  std::string registerDb = "/var/www/db/register.db";     // SQLite, table register(email)
  std::string backupDir = "/var/www/backup/";             // archives made, uploaded and downloaded; ends in "/"
  std::string backupEngine = "/usr/share/quorvel/privileged/backupengine";  // the distribution's
  std::string openssl = "/usr/bin/openssl";               // encrypts the archives
  std::string stateDir = "/var/lib/quorvel/";             // the agent's own records (root, 0700); ends in "/"
};

}  // namespace quorvel
