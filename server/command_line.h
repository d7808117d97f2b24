// The command line of quorvel-server: its options, their combination rules, the coloured
// usage text and the dispatch to the link or unlink request.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "common/options.h"
#include "server/server_config.h"

namespace quorvel::server {

// -link (text), -email (text), -unlink (switch).
const OptionTable& serverOptions();

// The usage text for the program name as invoked, colour codes included unless `colour` is
// false (then the same text without them).
void printUsage(std::ostream& err, std::string_view program, std::string_view portalHost, bool colour = true);

enum class Request { kLink, kUnlink };

// The request the options ask for, or nothing when their combination is refused: -link
// without -email, -unlink with -link, or neither -unlink nor -link. Empty values count as not
// given; -email is ignored with -unlink.
std::optional<Request> chooseRequest(const ParsedOptions& options);

// The whole tool; returns its exit status: 2 for a rejected option or -h, 1 for a refused
// combination (after the usage text) or a request that could not run, 0 otherwise.
int runServer(int argc, const char* const* argv, const ServerConfig& config, const Console& console);

}  // namespace quorvel::server
