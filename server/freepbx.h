// The FreePBX side of linking: recognising a FreePBX host and creating, on one that was
// never registered, the host files the agent needs.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/mysql.h"
#include "common/result.h"
#include "server/server_config.h"

namespace quorvel::server {

// The path names something that is not a directory. A path whose status cannot be had (for
// instance below a component that is not a directory) counts as absent.
bool fileExists(const std::string& path);
// The path names a directory.
bool dirExists(const std::string& path);

// "/etc/freepbx.conf" exists as a file and "/etc/quorvelpbx.conf" does not.
bool isFreePBX(const ServerPaths& paths);

// Creates `path` holding exactly `content`, mode 0600, and never replaces anything that is
// there already: the text is written to "<path>.tmp", flushed to disk and moved into place
// only if the name is still free. The error text reads "create <path>: <reason>".
Status createNewFile(const std::string& path, std::string_view content);

// The FreePBX install id, first column of the first row of
// "SELECT data AS installid FROM module_xml WHERE id='installid'"; empty text when the
// connection or the query fails or finds no row.
std::string readInstallId(const MysqlConfig& db);

// Creates the key file with `installId`, "/var/www/db" (0751, no parents, failure ignored)
// when missing and the settings file ("mysqlrootpw=\n") when missing. A file that cannot be
// created or written puts the error's text as a line on `out` and gives false: the link
// stops there.
bool prepareFreePBX(const ServerConfig& config, std::string_view installId, std::ostream& out);

}  // namespace quorvel::server
