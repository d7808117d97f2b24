// What the link tool works with: the host files it reads and creates, the build settings of
// the registration service and the portal, the database that holds the FreePBX install id,
// and where its messages go. main() builds the real one; tests point the paths into a
// temporary directory.
#pragma once

#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/host_paths.h"
#include "common/mysql.h"

namespace quorvel::server {

// Host files of the tool besides the settings and key files of HostPaths.
struct ServerPaths {
  std::string sshPublicKey = "/etc/ssh/ssh_host_rsa_key.pub";
  std::string sshPrivateKey = "/etc/ssh/ssh_host_rsa_key";  // PEM, "RSA PRIVATE KEY"
  std::string freepbxConf = "/etc/freepbx.conf";            // present on a FreePBX host
  std::string quorvelPbxConf = "/etc/quorvelpbx.conf";      // present: not treated as FreePBX
  std::string webDbDir = "/var/www/db";                     // made for the registration database
};

struct ServerConfig {
  HostPaths host;
  ServerPaths paths;
  std::string registrationBaseUrl;  // https://host, no path; endpoints /link.php, /unlink.php
  std::string portalHost;           // named in the usage text
  MysqlConfig installIdDb;          // root, empty password, "localhost" over TCP, asterisk
};

// The build's settings and the host's real paths.
ServerConfig defaultServerConfig();

// Where the tool talks: messages and answers on `out`, usage and fatal lines on `err`; the
// clock dates the fatal lines.
struct Console {
  std::ostream& out;
  std::ostream& err;
  const Clock& clock;
  bool colour = true;  // the usage text's colour codes; main() turns them off for NO_COLOR
};

}  // namespace quorvel::server
