/*
 * Fills in the build's service settings and the local install id database; the server paths keep
 * the defaults of their struct.
 */
#include "server/server_config.h"

namespace quorvel::server {

ServerConfig defaultServerConfig() {
  ServerConfig config;
  config.registrationBaseUrl = QUORVEL_REGISTRATION_URL;
  config.portalHost = QUORVEL_PORTAL_HOST;
  config.installIdDb.host = "localhost";
  config.installIdDb.port = 3306;
  config.installIdDb.user = "root";
  config.installIdDb.password = "";
  config.installIdDb.database = "asterisk";
  return config;
}

}  // namespace quorvel::server
